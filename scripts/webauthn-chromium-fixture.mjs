#!/usr/bin/env node
// Records what a real Chromium sends in the passkey ceremonies, for the
// webauthn library's test (src/webauthn/chromium_test.cpp), which verifies the
// saved answers: per algorithm a registration and two sign-ins made on a page at
// http://localhost:PORT with a virtual authenticator (CTAP2, resident keys,
// user verification) added through the DevTools protocol.
//
//   PATH="$(scripts/node-toolchain.sh bin):$PATH" node scripts/webauthn-chromium-fixture.mjs [OUT]
//
// OUT defaults to tests/fixtures/webauthn/chromium.json. Needs only Node.js
// (its own WebSocket) and Debian's chromium (CHROMIUM overrides the path).
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const out = process.argv[2] ?? 'tests/fixtures/webauthn/chromium.json';
const b64url = (buf) => Buffer.from(buf).toString('base64url');

const page = http.createServer((req, res) => {
  res.writeHead(200, { 'content-type': 'text/html' });
  res.end('<!doctype html><title>passkeys</title>');
});
await new Promise((ok) => page.listen(0, '127.0.0.1', ok));
const origin = `http://localhost:${page.address().port}`;

const profile = mkdtempSync(join(tmpdir(), 'vorby-webauthn-chromium-'));
const browser = spawn(process.env.CHROMIUM ?? '/usr/bin/chromium',
  ['--headless=new', '--no-sandbox', '--remote-debugging-port=0', `--user-data-dir=${profile}`,
   '--no-first-run', 'about:blank'], { stdio: ['ignore', 'ignore', 'pipe'] });
const browserExited = new Promise((ok) => browser.on('exit', ok));
// The profile goes once Chromium has exited: it writes there until then.
const cleanUp = async () => {
  browser.kill();
  await browserExited;
  page.close();
  rmSync(profile, { recursive: true, force: true });
};

try {
  // Chromium names its DevTools socket on stderr once it listens.
  const wsUrl = await new Promise((ok, fail) => {
    let seen = '';
    browser.stderr.on('data', (d) => {
      seen += d;
      const m = seen.match(/DevTools listening on (ws:\/\/\S+)/);
      if (m) ok(m[1]);
    });
    browser.on('exit', (code) => fail(new Error(`chromium exited (${code}): ${seen}`)));
  });

  const ws = new WebSocket(wsUrl);
  await new Promise((ok, fail) => { ws.onopen = ok; ws.onerror = fail; });
  let nextId = 0;
  const waiting = new Map();
  const events = new Map();  // method -> resolve, for the one event awaited
  ws.onmessage = (ev) => {
    const msg = JSON.parse(ev.data);
    if (msg.method && events.has(msg.method)) {
      events.get(msg.method)(msg.params);
      events.delete(msg.method);
      return;
    }
    const w = waiting.get(msg.id);
    if (!w) return;
    waiting.delete(msg.id);
    if (msg.error) w.fail(new Error(`${w.method}: ${JSON.stringify(msg.error)}`));
    else w.ok(msg.result);
  };
  const send = (method, params = {}, sessionId) => new Promise((ok, fail) => {
    const id = ++nextId;
    waiting.set(id, { ok, fail, method });
    ws.send(JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) }));
  });

  const { targetId } = await send('Target.createTarget', { url: 'about:blank' });
  const { sessionId } = await send('Target.attachToTarget', { targetId, flatten: true });
  await send('Page.enable', {}, sessionId);
  const loaded = new Promise((ok) => events.set('Page.loadEventFired', ok));
  await send('Page.navigate', { url: `${origin}/` }, sessionId);
  await loaded;
  await send('WebAuthn.enable', {}, sessionId);

  const run = async (fn, arg) => {
    const r = await send('Runtime.evaluate', {
      expression: `(${fn})(${JSON.stringify(arg)})`, awaitPromise: true, returnByValue: true,
    }, sessionId);
    if (r.exceptionDetails) throw new Error(JSON.stringify(r.exceptionDetails));
    return r.result.value;
  };

  // The hub's list of algorithms first (the authenticator picks), then each
  // algorithm alone, each on a fresh authenticator; one the virtual
  // authenticator does not offer is left out.
  const algorithmLists = [[-8, -7, -257], [-7], [-257]];
  const ceremonies = [];
  for (const algs of algorithmLists) {
    const { authenticatorId } = await send('WebAuthn.addVirtualAuthenticator', {
      options: { protocol: 'ctap2', transport: 'internal', hasResidentKey: true, hasUserVerification: true,
                 isUserVerified: true, automaticPresenceSimulation: true },
    }, sessionId);
    const creation = {
      rp: { name: 'vorby', id: 'localhost' },
      user: { id: b64url(randomBytes(32)), name: 'ada', displayName: 'Ada' },
      challenge: b64url(randomBytes(32)),
      pubKeyCredParams: algs.map((alg) => ({ type: 'public-key', alg })),
      timeout: 300000,
      excludeCredentials: [],
      authenticatorSelection: { residentKey: 'preferred', requireResidentKey: false, userVerification: 'required' },
      attestation: 'none',
    };
    const registration = await run(async (options) => {
      try {
        const cred = await navigator.credentials.create({ publicKey: PublicKeyCredential.parseCreationOptionsFromJSON(options) });
        return cred.toJSON();
      } catch (e) {
        return { refused: String(e) };
      }
    }, creation);
    if (registration.refused) {
      console.log(`webauthn fixture: algorithms ${algs}: ${registration.refused}`);
    } else {
      const signIns = [];
      for (let i = 0; i < 2; i++) {
        const request = { challenge: b64url(randomBytes(32)), timeout: 300000, rpId: 'localhost', allowCredentials: [], userVerification: 'required' };
        const response = await run(async (options) => {
          const cred = await navigator.credentials.get({ publicKey: PublicKeyCredential.parseRequestOptionsFromJSON(options) });
          return cred.toJSON();
        }, request);
        signIns.push({ options: request, response });
      }
      ceremonies.push({ algorithms: algs, userHandle: creation.user.id, registration: { options: creation, response: registration }, signIns });
    }
    await send('WebAuthn.removeVirtualAuthenticator', { authenticatorId }, sessionId);
  }

  const version = await send('Browser.getVersion');
  writeFileSync(out, JSON.stringify({ browser: version.product, origin, ceremonies }, null, 1) + '\n');
  console.log(`webauthn fixture: ${out} (${version.product}, ${origin})`);
  ws.close();
} finally {
  await cleanUp();
}
