// One session: its conversation followed live, the pane's state, the composer and keys, the
// terminal and usage tabs, its agents, and the way back when it is not running.

import { lazy, Suspense } from 'preact/compat';
import type { ComponentChildren } from 'preact';
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { api, ApiError, paneTarget, type SendResult } from '../lib/api';
import { setBaseTitle } from '../lib/attention';
import { fmtAge } from '../lib/format';
import { notePane } from '../lib/panes';
import { usePoll } from '../lib/poll';
import { useReach } from '../lib/reach';
import { type AgentRef, navigate, type Route, routePath, type Tab } from '../lib/router';
import { findSession, refreshSessions, type SessionsState } from '../lib/sessions';
import { sessionState } from '../lib/state';
import type { CtrlAction, CtrlState, RunningAgent, SessionInfo } from '../lib/types';
import { Conversation } from '../transcript/conversation';
import { renderMarkdown } from '../transcript/markdown';
import { markText, useOpenAt } from '../transcript/openat';
import { JsonlStream, sidFromPath, type StreamStatus } from '../transcript/stream';
import { AgentView, type AgentTarget } from './AgentView';
import { Composer } from './Composer';
import { SessionActions } from './SessionActions';
import { EntryView, type RowContext } from './EntryView';
import { NEW_SESSION, rowTitle } from './SessionList';
import { ContextBar, InfoView } from './InfoView';
import { BusyLine, MenuCard, optionInput } from './StatePanel';
import { VirtualList } from './VirtualList';
import { visibleBidi } from '../lib/bidi';

const TerminalView = lazy(() => import('./TerminalView'));

/** The row a search opened the conversation at: outlined, the match marked in it. */
function HitRow(p: { text: string; children: ComponentChildren }) {
  const el = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    markText(el.current, p.text);
  });
  return (
    <div class="hitrow" ref={el}>
      {p.children}
    </div>
  );
}

interface Refusal {
  text: string;
  action?: { label: string; run: () => void };
}

export function SessionView(p: { route: Route; sessions: SessionsState; showBack: boolean }) {
  const { id, tab } = p.route;
  const row = findSession(p.sessions.rows, id);
  const [sid, setSid] = useState(id.startsWith('cc-') ? row?.session_id ?? '' : id);
  // A tmux name in the route (a session just started, with no message yet) stays the pane
  // target: it names the pane whatever the session's id turns out to be.
  const target = id.startsWith('cc-') ? id : paneTarget(sid || id);

  // --- the conversation ---------------------------------------------------------------
  const conv = useMemo(() => new Conversation(), [id]);
  const [, setVersion] = useState(0);
  const [status, setStatus] = useState<StreamStatus>('connecting');
  const [hasMore, setHasMore] = useState(false);
  const [loadingOlder, setLoadingOlder] = useState(false);
  const [olderFailed, setOlderFailed] = useState(false);
  const stream = useRef<JsonlStream | null>(null);
  const [restart, setRestart] = useState(0);
  const [tpath, setTpath] = useState('');

  useEffect(() => {
    setSid(id.startsWith('cc-') ? '' : id);
    const un = conv.subscribe(() => setVersion(conv.version));
    const s = new JsonlStream(
      paneTarget(id),
      conv,
      {
        status: setStatus,
        more: setHasMore,
        path: (path, switched) => {
          setTpath(path);
          const next = sidFromPath(path);
          setSid(next);
          if (next && next !== id && switched) navigate({ view: 'session', id: next, tab: p.route.tab }, true);
        },
      },
      id.startsWith('cc-') ? '' : id,
    );
    stream.current = s;
    s.start();
    return () => {
      s.stop();
      un();
      stream.current = null;
    };
  }, [id, restart]);

  const loadOlder = useCallback(async () => {
    const s = stream.current;
    if (!s || !s.hasMore || loadingOlder) return;
    setLoadingOlder(true);
    try {
      await s.loadOlder();
    } catch {
      // No automatic retries after a failure; the button tries again.
      setOlderFailed(true);
    } finally {
      setLoadingOlder(false);
    }
  }, [loadingOlder]);

  // --- scroll: stick to the bottom, count what arrived while the reader was up ------------
  const rows = conv.rows();
  const [stuck, setStuck] = useState(true);
  const [lastSeen, setLastSeen] = useState('');
  const [bottom, setBottom] = useState(0);
  let unseen = 0;
  if (!stuck && lastSeen) {
    // Only rows after the last one the reader saw count as new; older pages do not.
    for (let i = rows.length - 1; i >= 0 && rows[i].entry.key !== lastSeen; i--) unseen++;
    if (unseen === rows.length) unseen = 0;
  }
  // --- opened at a line (a search hit): bring it into view, its match marked ---------------
  const opened = useOpenAt(stream, tpath, p.route.at, rows);
  const focusKey = opened.focusKey;
  const hl = p.route.hl ?? '';
  useEffect(() => () => void markText(null, ''), []);

  const onStick = (v: boolean) => {
    setStuck(v);
    const r = conv.rows();
    if (!v) setLastSeen(r.length ? r[r.length - 1].entry.key : '');
  };

  // --- pane state, usage, agents --------------------------------------------------------
  const [pane, setPane] = useState<CtrlState | null>(null);
  // Live as the session list says; a session the list does not know yet (no message written)
  // is live when its pane shows Claude Code.
  const live = row ? !!row.live : !!pane && pane.kind !== 'offline';
  const reach = useReach();
  usePoll(
    async () => {
      const st = await api.state(target);
      setPane(st);
      // The list and the waiting count read the same screen as this header.
      if (row?.live) notePane(row.session_id, st);
    },
    !row || row.live ? 1000 : 0,
    [target, !row || row.live],
  );
  useEffect(() => {
    if (row && !row.live) setPane(null);
  }, [row?.live]);

  const [info, setInfo] = useState<SessionInfo | null>(null);
  const [infoErr, setInfoErr] = useState('');
  usePoll(
    async () => {
      try {
        setInfo(await api.info(sid));
        setInfoErr('');
      } catch (e) {
        setInfoErr(e instanceof ApiError ? e.message : String(e));
      }
    },
    sid ? 5000 : 0,
    [sid],
  );

  const [running, setRunning] = useState<RunningAgent[]>([]);
  usePoll(
    async () => {
      try {
        const r = await api.subagents(sid);
        setRunning(Array.isArray(r) ? r : []);
      } catch {
        setRunning([]);
      }
    },
    sid && tab === 'chat' ? 5000 : 0,
    [sid, tab],
  );
  // The agent view open over the conversation lives in the address: Back closes it, a reload
  // keeps it. Opening one adds a history entry; closing it goes back to the entry it came from.
  const agent = agentTarget(p.route.agent);
  const setAgent = (t: AgentTarget | null) => {
    const here = { ...p.route, at: undefined, hl: undefined };
    if (t) return navigate({ ...here, agent: agentRef(t) });
    if (history.state?.agentFrom === routePath({ ...here, agent: undefined })) history.back();
    else navigate({ ...here, agent: undefined }, true);
  };

  // Without a title, the first prompt seen names the session (kept as older pages arrive).
  const firstPrompt = useRef('');
  if (!firstPrompt.current) {
    outer: for (const r of rows) {
      for (const b of r.entry.blocks) {
        if (b.k === 'prompt') {
          firstPrompt.current = b.text.split('\n', 1)[0].slice(0, 80);
          break outer;
        }
      }
    }
  }
  // A pane that shows Claude Code before its session has written a transcript: a new session.
  const fresh = !!row?.pending || (p.sessions.loaded && !row && !!pane && pane.kind !== 'offline');
  // Nothing on disk, no pane and no stream: the id names no session.
  const notFound =
    p.sessions.loaded && !row && rows.length === 0 && pane?.kind === 'offline' && (status === 'missing' || status === 'retrying');
  const title = visibleBidi(
    // A listed session reads as it does in the list.
    (row && rowTitle(row).title) || firstPrompt.current || (fresh ? NEW_SESSION : '') || (sid ? sid.slice(0, 8) : id),
  );
  // One word for what the session does, the same the list shows for it.
  const state = row || live ? sessionState(row?.state ?? '', live, pane) : null;
  const stateWord = state?.label ?? '';
  useEffect(() => setBaseTitle(stateWord ? `${title} · ${stateWord} · vorby` : `${title} · vorby`), [title, stateWord]);

  // --- driving the pane -----------------------------------------------------------------
  const [refusal, setRefusal] = useState<Refusal | null>(null);
  const [note, setNote] = useState('');
  const [cmdOut, setCmdOut] = useState<{ md: string } | null>(null);
  const cmdWatch = useRef(0);

  useEffect(() => {
    setRefusal(null);
    setNote('');
    setCmdOut(null);
    cmdWatch.current++;
  }, [id]);

  const sendKey = async (key: string) => {
    try {
      const r = await api.sendKeys({ session: target, keys: [key] });
      if (!r.ok) setRefusal(refusalFor(r));
    } catch (e) {
      setRefusal({ text: e instanceof ApiError ? e.message : String(e) });
    }
  };

  const resume = async () => {
    setRefusal(null);
    setNote('Resuming…');
    try {
      let killed: number[] = [];
      try {
        killed = (await api.takeover(target)).killed ?? [];
      } catch (e) {
        // A session that already has its pane needs no takeover; anything else stops here.
        if (!(e instanceof ApiError && e.status === 409 && /live tmux pane/.test(e.message))) throw e;
      }
      const r = await api.start(target);
      await refreshSessions();
      const stopped = killed.length ? ` Stopped the process${killed.length > 1 ? 'es' : ''} that held it: ${killed.join(', ')}.` : '';
      setNote((r.already ? 'The session is already running.' : 'Resumed in tmux.') + stopped);
    } catch (e) {
      setNote('');
      if (e instanceof ApiError && e.body.kind === 'stale') setRefusal(refusalFor({ ok: false, kind: 'stale' }));
      else setRefusal({ text: `Could not resume: ${e instanceof ApiError ? e.message : String(e)}` });
    }
  };

  function refusalFor(r: SendResult): Refusal {
    switch (r.kind) {
      case 'busy':
        return { text: 'Claude is still working on the last request.', action: { label: 'Interrupt (Esc)', run: () => sendKey('Escape') } };
      case 'select':
        return { text: 'Claude Code shows a menu: answer it first.' };
      case 'offline':
        return { text: 'Claude Code is not running in this session’s pane.', action: { label: 'Resume session', run: resume } };
      case 'stale': {
        const next = p.sessions.rows.find((r) => r.live && r.tmux === target && r.session_id !== sid);
        return {
          text: 'This session’s pane has moved on to a newer session.',
          action: next
            ? { label: 'Open the newer session', run: () => navigate({ view: 'session', id: next.session_id }) }
            : { label: 'Follow the pane', run: () => setRestart((n) => n + 1) },
        };
      }
      case 'input':
        return { text: r.reason ? `Nothing was sent: ${r.reason}.` : 'Nothing was sent.' };
      default:
        return { text: `The session refused the input (${r.kind ?? 'unknown'}).` };
    }
  }

  const watchCmd = (since: number) => {
    const my = ++cmdWatch.current;
    const started = Date.now();
    let cursor = Math.max(0, since);
    const poll = async () => {
      if (my !== cmdWatch.current || !sid || Date.now() - started > 20000) return;
      try {
        const r = await api.cmdResult(sid, cursor);
        if (my !== cmdWatch.current) return;
        if (r.found) {
          setCmdOut({ md: r.markdown });
          return;
        }
        cursor = r.cursor;
      } catch {
        return;
      }
      setTimeout(poll, 700);
    };
    setTimeout(poll, 400);
  };

  const onSend = async (text: string, images: string[]): Promise<boolean> => {
    setRefusal(null);
    setCmdOut(null);
    const since = conv.lastOffset();
    try {
      const r = await api.sendKeys({ session: target, text, images, clear: true, enter: true });
      if (!r.ok) {
        setRefusal(refusalFor(r));
        return false;
      }
      setBottom((b) => b + 1);
      if (text.trim().startsWith('/')) watchCmd(since);
      return true;
    } catch (e) {
      setRefusal({ text: `Not sent: ${e instanceof ApiError ? e.message : String(e)}` });
      return false;
    }
  };

  const onOption = (index: number) => {
    if (!pane) return;
    const input = optionInput(pane, index);
    if (!input.text && !input.keys) return;
    api.sendKeys({ session: target, ...input }).then((r) => !r.ok && setRefusal(refusalFor(r)), () => {});
  };
  const onAction = (a: CtrlAction) => {
    const body = a.keys?.length ? { session: target, keys: a.keys } : { session: target, text: a.text ?? '' };
    api.sendKeys(body).then((r) => !r.ok && setRefusal(refusalFor(r)), () => {});
  };

  const setTab = (t: Tab) => navigate({ view: 'session', id, tab: t });
  const ctx: RowContext = {
    conv,
    sid,
    live,
    cwd: row?.cwd ?? info?.cwd ?? '',
    openAgent: (toolUseId, name, t, runId) =>
      setAgent(name === 'Workflow' ? { kind: 'workflow', toolUseId, runId, title: t } : { kind: 'sub', toolUseId, title: t }),
  };

  const placeholder =
    pane?.kind === 'input' && pane.suggest ? pane.suggest : live ? 'Message Claude…' : 'Not running — resume to send';

  return (
    <div class="session">
      <header class="bar shead">
        {p.showBack && (
          <button type="button" class="iconbtn back" aria-label="Back to sessions" onClick={() => navigate({ view: 'list' })}>
            ‹
          </button>
        )}
        <div class="stitlebox">
          <div class="stitle" title={title}>
            {title}
          </div>
          <div class="ssub">
            <span class={`badge ${live ? 'live' : 'off'}`}>{live ? 'live' : 'offline'}</span>
            {state && <span class={`state ${state.key}`}>{stateWord}</span>}
            {row?.age_sec !== undefined && <span class="dim">{fmtAge(row.age_sec)}</span>}
            {info && <ContextBar info={info} compact />}
          </div>
        </div>
        <nav class="tabs" role="tablist">
          {(['chat', 'term', 'info'] as Tab[]).map((t) => (
            <button type="button" role="tab" key={t} aria-selected={tab === t} class={tab === t ? 'on' : ''} onClick={() => setTab(t)}>
              {t === 'chat' ? 'Chat' : t === 'term' ? 'Terminal' : 'Info'}
            </button>
          ))}
        </nav>
        <SessionActions
          target={target}
          sid={sid || row?.session_id || ''}
          title={row?.title ?? ''}
          archived={!!row?.archived}
          live={live}
          onNote={(text, failed) => (failed ? (setNote(''), setRefusal({ text })) : (setRefusal(null), setNote(text)))}
        />
      </header>

      {tab === 'chat' && (
        <div class="chat">
          <div class="listwrap">
          {running.length > 0 && (
            <button type="button" class="agents-chip" onClick={() => setAgent({ kind: 'list' })}>
              {/* Agents that never reported an end run no more once their session stopped. */}
              {running.length} agent{running.length > 1 ? 's' : ''} {live ? 'running' : 'unfinished'}
            </button>
          )}
          {opened.error && <div class="conn">Cannot open at the match: {opened.error}</div>}
          {status !== 'live' && rows.length > 0 && (
            <div class="conn">{status === 'connecting' ? 'Connecting…' : 'Reconnecting…'}</div>
          )}
          <VirtualList
            items={rows}
            itemKey={(r) => r.entry.key}
            render={(r) =>
              r.entry.key === focusKey ? (
                <HitRow text={hl}>
                  <EntryView entry={r.entry} first={r.first} ctx={ctx} v={conv.version} />
                </HitRow>
              ) : (
                <EntryView entry={r.entry} first={r.first} ctx={ctx} v={conv.version} />
              )
            }
            focusKey={focusKey}
            onNearTop={hasMore && !olderFailed ? loadOlder : undefined}
            onStick={onStick}
            bottomSignal={bottom}
            class="conv"
            header={
              hasMore ? (
                <div class="older">
                  <button
                    type="button"
                    class="linkbtn"
                    onClick={() => {
                      setOlderFailed(false);
                      loadOlder();
                    }}
                    disabled={loadingOlder}
                  >
                    {loadingOlder ? 'Loading…' : olderFailed ? 'Could not load earlier messages — retry' : 'Load earlier messages'}
                  </button>
                </div>
              ) : rows.length > 0 ? (
                <div class="older dim">Beginning of the conversation</div>
              ) : null
            }
          />
          {rows.length === 0 && (
            <div class="conv-empty">
              {!reach.up
                ? 'Can’t reach the machine: the conversation loads when it answers again.'
                : notFound
                ? 'Session not found'
                : fresh
                  ? NEW_SESSION
                  : status === 'missing'
                    ? 'No transcript for this session yet.'
                    : status === 'live'
                      ? 'No messages yet.'
                      : 'Loading conversation…'}
            </div>
          )}
          {!stuck && (
            <button type="button" class="tobottom" onClick={() => setBottom((b) => b + 1)} aria-label="Scroll to the newest message">
              {unseen > 0 ? `${unseen} new ↓` : '↓'}
            </button>
          )}
          </div>
          <div class="dock">
            {cmdOut && (
              <div class="cmdres">
                <button type="button" class="iconbtn x" aria-label="Dismiss" onClick={() => setCmdOut(null)}>
                  ✕
                </button>
                <div class="md" dangerouslySetInnerHTML={{ __html: renderMarkdown(cmdOut.md) }} />
              </div>
            )}
            {live && pane?.kind === 'busy' && <BusyLine st={pane} />}
            {live && pane?.kind === 'select' && <MenuCard st={pane} onOption={onOption} onAction={onAction} onKey={sendKey} />}
            {row && !live && (
              <div class="banner">
                <span>This session is not running.</span>
                <button type="button" class="btn small primary" onClick={resume}>
                  Resume
                </button>
              </div>
            )}
            {live && pane?.kind === 'offline' && (
              <div class="banner">
                <span>Claude Code is not running in this pane.</span>
                <button type="button" class="btn small" onClick={() => setTab('term')}>
                  Open terminal
                </button>
              </div>
            )}
            <Composer
              session={target}
              placeholder={placeholder}
              disabled={!!row && !live}
              onSend={onSend}
              onKey={sendKey}
              notice={
                (refusal || note) && (
                  <div class={`refusal${refusal ? '' : ' ok'}`} role="alert">
                    <span>{refusal ? refusal.text : note}</span>
                    {refusal?.action && (
                      <button type="button" class="btn small" onClick={refusal.action.run}>
                        {refusal.action.label}
                      </button>
                    )}
                    <button type="button" class="iconbtn x" aria-label="Dismiss" onClick={() => (setRefusal(null), setNote(''))}>
                      ✕
                    </button>
                  </div>
                )
              }
            />
          </div>
          {agent && sid && (
            <AgentView sid={sid} cwd={ctx.cwd} live={live} target={agent} running={running} onOpen={setAgent} onClose={() => setAgent(null)} />
          )}
        </div>
      )}
      {tab === 'term' && (
        <Suspense fallback={<div class="pane-pad empty">Loading terminal…</div>}>
          <TerminalView session={target} />
        </Suspense>
      )}
      {tab === 'info' && <InfoView info={info} row={row} error={infoErr} sid={sid} />}
    </div>
  );
}

function agentTarget(a?: AgentRef): AgentTarget | null {
  if (!a) return null;
  const title = a.title ?? '';
  switch (a.kind) {
    case 'list':
      return { kind: 'list' };
    case 'sub':
      return a.toolUseId ? { kind: 'sub', toolUseId: a.toolUseId, title } : null;
    case 'workflow':
      return { kind: 'workflow', toolUseId: a.toolUseId, runId: a.runId, title };
    case 'wfagent':
      return a.runId && a.agentId ? { kind: 'wfagent', runId: a.runId, agentId: a.agentId, title } : null;
  }
}

function agentRef(t: AgentTarget): AgentRef {
  if (t.kind === 'list') return { kind: 'list' };
  if (t.kind === 'sub') return { kind: 'sub', toolUseId: t.toolUseId, title: t.title || undefined };
  if (t.kind === 'workflow') return { kind: 'workflow', toolUseId: t.toolUseId, runId: t.runId, title: t.title || undefined };
  return { kind: 'wfagent', runId: t.runId, agentId: t.agentId, title: t.title || undefined };
}
