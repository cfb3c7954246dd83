// Subagents and workflows: a tool call that started an agent opens the agent's own transcript;
// a workflow call opens its phases and agents, and each agent its transcript.

import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { browser, PHONE, serves, shot, startWorld, teardown, watchErrors } from './harness.mjs';

const WF_SID = '11110000-0000-4000-8000-000000000001';
const SUB_SID = 'a9e00000-0000-4000-8000-000000000001';
// Two Agent calls linked the way Claude Code links them (no toolUseId in the meta files): one
// finished, one that never reported an end in a session that no longer runs.
const LINKED_SID = '5ab70000-0000-4000-8000-000000000001';
let world;
let ctx;
let can = {};

function line(type, content, extra = {}) {
  return JSON.stringify({
    type, sessionId: SUB_SID, cwd: '/home/alice/agents', uuid: crypto.randomUUID(), timestamp: new Date().toISOString(),
    message: { role: type, content, ...(type === 'assistant' ? { model: 'claude-opus-4-8' } : {}) }, ...extra,
  });
}

before(async () => {
  world = await startWorld({
    transcripts: {
      '-workflow': [`transcripts/daaain__claude-code-log/test/test_data/workflow_basic/${WF_SID}.jsonl`],
      '-home-alice-agents-linked': [`linked-subagents/${LINKED_SID}.jsonl`],
    },
  });
  // A session that started one subagent, with the agent's meta file and transcript beside it.
  const dir = join(world.projects, '-home-alice-agents');
  mkdirSync(join(dir, SUB_SID, 'subagents'), { recursive: true });
  writeFileSync(join(dir, `${SUB_SID}.jsonl`), [
    line('user', 'find the slow test'),
    line('assistant', [{ type: 'tool_use', id: 'toolu_sub1', name: 'Task', input: { description: 'Hunt the slow test', prompt: 'Look for it', subagent_type: 'general-purpose' } }]),
    line('user', [{ type: 'tool_result', tool_use_id: 'toolu_sub1', content: 'It is test_io.' }]),
    line('assistant', [{ type: 'text', text: 'The slow one is **test_io**.' }]),
  ].join('\n') + '\n');
  writeFileSync(join(dir, SUB_SID, 'subagents', 'agent-ab12.meta.json'), JSON.stringify({ agentType: 'general-purpose', description: 'Hunt the slow test', toolUseId: 'toolu_sub1' }));
  writeFileSync(join(dir, SUB_SID, 'subagents', 'agent-ab12.jsonl'), [
    line('user', 'Look for it', { isSidechain: true }),
    line('assistant', [{ type: 'text', text: 'Timing every test: **test_io** takes 9 s.' }], { isSidechain: true }),
  ].join('\n') + '\n');
  can = {
    stream: await serves(world, `/jsonl/before?session=cc-${SUB_SID.slice(0, 8)}&before=1`),
    sub: await serves(world, `/subtranscript?sid=${SUB_SID}&toolUseId=toolu_sub1&since=0`),
    wf: await serves(world, `/workflow?sid=${WF_SID}&runId=wf_demo01`),
  };
  ctx = await browser();
});

after(() => teardown(() => ctx?.close(), () => world?.stop()));

test('a subagent call opens the agent\'s transcript', async (t) => {
  if (!can.stream || !can.sub) return t.skip('subagent routes are not served yet');
  const page = await ctx.newPage();
  await page.setViewportSize(PHONE);
  const errors = watchErrors(page);
  await page.goto(`${world.base}/s/${SUB_SID}`);
  await page.locator('.agent-open').click();
  const sheet = page.locator('.sheet');
  await sheet.locator('.md strong', { hasText: 'test_io' }).waitFor({ timeout: 10000 });
  assert.match(await sheet.locator('.sheet-title').textContent(), /Hunt the slow test/);
  await shot(page, 'subagent');
  await sheet.locator('button[aria-label="Close"]').click();
  await sheet.waitFor({ state: 'detached' });
  assert.deepEqual(errors, []);
  await page.close();
});

test('a workflow call opens its phases, agents and each agent\'s transcript', async (t) => {
  if (!can.stream || !can.wf) return t.skip('workflow routes are not served yet');
  const page = await ctx.newPage();
  await page.setViewportSize(PHONE);
  const errors = watchErrors(page);
  await page.goto(`${world.base}/s/${WF_SID}`);
  await page.locator('.agent-open', { hasText: 'Open workflow' }).click();
  const sheet = page.locator('.sheet');
  await sheet.locator('.wf-head', { hasText: 'demo-review' }).waitFor({ timeout: 10000 });
  assert.deepEqual(await sheet.locator('.wf-phase h4').allTextContents(), ['1. Map', '2. Synthesize']);
  await shot(page, 'workflow');
  // An agent's lines come from one plain read; the stream follows from its end.
  const asked = (path) => page.waitForRequest((r) => new URL(r.url()).pathname === path).then((r) => new URL(r.url()));
  const reading = asked('/workflowagent');
  const following = asked('/workflowagent/stream');
  await sheet.locator('.agent-row', { hasText: 'review:loader' }).click();
  await sheet.locator('.entry').first().waitFor({ timeout: 10000 });
  assert.equal((await reading).searchParams.get('since'), '0');
  assert.ok(Number((await following).searchParams.get('since')) > 0, 'the stream follows from the read\'s cursor');
  assert.deepEqual(errors, []);
  await page.close();
});

test('agent calls open the transcripts Claude Code links to them, and a stopped session runs no agents', async (t) => {
  if (!can.stream || !can.sub) return t.skip('subagent routes are not served yet');
  const page = await ctx.newPage();
  await page.setViewportSize(PHONE);
  const errors = watchErrors(page);
  await page.goto(`${world.base}/s/${LINKED_SID}`);
  const sheet = page.locator('.sheet');
  // The finished agent, linked by the agentId of its tool result; then the one without a
  // result, linked by its prompt.
  for (const [i, text] of [[0, 'test_io'], [1, '41 tests']]) {
    await page.locator('.agent-open').nth(i).click();
    await sheet.locator('.md strong', { hasText: text }).waitFor({ timeout: 10000 });
    await sheet.locator('button[aria-label="Close"]').click();
    await sheet.waitFor({ state: 'detached' });
  }
  // Its last agent never ended, but the session is not running: nothing runs any more.
  const chip = page.locator('.agents-chip');
  await chip.waitFor({ timeout: 10000 });
  assert.equal(await chip.textContent(), '1 agent unfinished');
  assert.equal(await page.locator('.tool .dot.run').count(), 0);
  await chip.click();
  assert.equal(await sheet.locator('.sheet-title').textContent(), 'Unfinished agents');
  assert.equal(await sheet.locator('.agent-row .dot.run').count(), 0);
  await shot(page, 'agents-unfinished');
  assert.deepEqual(errors, []);
  await page.close();
});
