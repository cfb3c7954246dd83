// One session: its conversation followed live, the pane's state, the composer and keys, the
// terminal and usage tabs, its agents, and the way back when it is not running. Each of those
// is a hook of its own (src/session); this component lays them out.

import { lazy, Suspense } from 'preact/compat';
import type { ComponentChildren } from 'preact';
import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';
import { paneTarget } from '../lib/api';
import { setBaseTitle } from '../lib/attention';
import { visibleBidi } from '../lib/bidi';
import { fmtAge } from '../lib/format';
import { useReach } from '../lib/reach';
import { navigate, type Route, type Tab } from '../lib/router';
import { findSession, type SessionsState } from '../lib/sessions';
import { sessionState } from '../lib/state';
import { useAgents } from '../session/useAgents';
import { useConversation } from '../session/useConversation';
import { useDriving } from '../session/useDriving';
import { useInfo } from '../session/useInfo';
import { usePane } from '../session/usePane';
import { useStick } from '../session/useStick';
import { renderMarkdown } from '../transcript/markdown';
import { markText, useOpenAt } from '../transcript/openat';
import { AgentView } from './AgentView';
import { Composer } from './Composer';
import { EntryView, type RowContext } from './EntryView';
import { ContextBar, InfoView } from './InfoView';
import { SessionActions } from './SessionActions';
import { NEW_SESSION, rowTitle } from './SessionList';
import { BusyLine, MenuCard } from './StatePanel';
import { VirtualList } from './VirtualList';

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

export function SessionView(p: { route: Route; sessions: SessionsState; showBack: boolean }) {
  const { id, tab } = p.route;
  const row = findSession(p.sessions.rows, id);
  // A session with no transcript yet (just started, with no message sent, or a Claude Code
  // still asking whether to trust its folder) is known only by its pane: the pane's tmux name
  // stays the target whatever the session's id turns out to be. The service finds a session's
  // pane by its id only once the id has a transcript.
  // A Claude Code that asked to trust its folder is known by its pane also in the moment after
  // the answer, before its session has started and the list names it.
  const wasTrust = useRef('');
  if (row?.trust) wasTrust.current = id;
  const paneName = row?.pending && row.tmux ? row.tmux : id.startsWith('cc-') || wasTrust.current === id ? id : '';
  const byPane = !!paneName;
  const knownSid = byPane && !row?.trust ? row?.session_id ?? '' : '';
  const c = useConversation(id, byPane, knownSid, paneName || paneTarget(id), p.route.tab);
  const { conv, sid, status } = c;
  const target = paneName || paneTarget(sid || id);
  const rows = conv.rows();
  const stick = useStick(conv);

  // --- opened at a line (a search hit): bring it into view, its match marked ---------------
  const opened = useOpenAt(c.stream, c.path, p.route.at, rows);
  const focusKey = opened.focusKey;
  const hl = p.route.hl ?? '';
  useEffect(() => () => void markText(null, ''), []);

  const { pane, error: paneErr } = usePane(target, !!row, !!row?.live, row?.session_id ?? '');
  // Live as the session list says; a session the list does not know yet (no message written)
  // is live when its pane shows Claude Code.
  const live = row ? !!row.live : !!pane && pane.kind !== 'offline';
  const reach = useReach();
  const { info, error: infoErr } = useInfo(sid);
  const agents = useAgents(p.route, sid);
  const running = agents.running;
  const drive = useDriving({ id, target, sid, conv, pane, rows: p.sessions.rows, restart: c.restart, sent: stick.toBottom });
  const { refusal, note } = drive;

  // A pane the list showed by its tmux name while Claude Code asked whether to trust the
  // folder goes on as the session Claude Code then started in it.
  useEffect(() => {
    if (!p.sessions.loaded || row || id.startsWith('cc-')) return;
    const next = p.sessions.rows.find((r) => r.live && r.tmux === id && !r.trust);
    if (next) navigate({ ...p.route, id: next.pending && next.tmux?.startsWith('cc-') ? next.tmux : next.session_id }, true);
  }, [p.sessions, row, id]);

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

  const setTab = (t: Tab) => navigate({ view: 'session', id, tab: t });
  const ctx: RowContext = {
    conv,
    sid,
    live,
    cwd: row?.cwd ?? info?.cwd ?? '',
    openAgent: (toolUseId, name, t, runId) =>
      agents.setOpen(name === 'Workflow' ? { kind: 'workflow', toolUseId, runId, title: t } : { kind: 'sub', toolUseId, title: t }),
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
          onNote={(text, failed) => (failed ? (drive.setNote(''), drive.setRefusal({ text })) : (drive.setRefusal(null), drive.setNote(text)))}
        />
      </header>

      {tab === 'chat' && (
        <div class="chat">
          <div class="listwrap">
          {running.length > 0 && (
            <button type="button" class="agents-chip" onClick={() => agents.setOpen({ kind: 'list' })}>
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
            onNearTop={c.hasMore && !c.olderFailed ? c.loadOlder : undefined}
            onStick={stick.onStick}
            bottomSignal={stick.bottom}
            class="conv"
            header={
              c.hasMore ? (
                <div class="older">
                  <button
                    type="button"
                    class="linkbtn"
                    onClick={c.retryOlder}
                    disabled={c.loadingOlder}
                  >
                    {c.loadingOlder ? 'Loading…' : c.olderFailed ? 'Could not load earlier messages — retry' : 'Load earlier messages'}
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
                : row?.trust
                  ? 'Claude Code asks whether to trust this folder: answer it below.'
                  : fresh
                  ? NEW_SESSION
                  : status === 'missing'
                    ? 'No transcript for this session yet.'
                    : status === 'live'
                      ? 'No messages yet.'
                      : 'Loading conversation…'}
            </div>
          )}
          {!stick.stuck && (
            <button type="button" class="tobottom" onClick={stick.toBottom} aria-label="Scroll to the newest message">
              {stick.unseen > 0 ? `${stick.unseen} new ↓` : '↓'}
            </button>
          )}
          </div>
          <div class="dock">
            {drive.cmdOut && (
              <div class="cmdres">
                <button type="button" class="iconbtn x" aria-label="Dismiss" onClick={drive.dismissCmdOut}>
                  ✕
                </button>
                <div class="md" dangerouslySetInnerHTML={{ __html: renderMarkdown(drive.cmdOut.md) }} />
              </div>
            )}
            {paneErr && (
              <div class="banner" role="alert">
                <span>Cannot read the pane: {paneErr}</span>
              </div>
            )}
            {live && pane?.kind === 'busy' && <BusyLine st={pane} />}
            {live && pane?.kind === 'select' && <MenuCard st={pane} onOption={drive.onOption} onAction={drive.onAction} onKey={drive.sendKey} />}
            {row && !live && (
              <div class="banner">
                <span>This session is not running.</span>
                <button type="button" class="btn small primary" onClick={drive.resume}>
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
              onSend={drive.onSend}
              onKey={drive.sendKey}
              notice={
                (refusal || note) && (
                  <div class={`refusal${refusal ? '' : ' ok'}`} role="alert">
                    <span>{refusal ? refusal.text : note}</span>
                    {refusal?.action && (
                      <button type="button" class="btn small" onClick={refusal.action.run}>
                        {refusal.action.label}
                      </button>
                    )}
                    <button type="button" class="iconbtn x" aria-label="Dismiss" onClick={() => (drive.setRefusal(null), drive.setNote(''))}>
                      ✕
                    </button>
                  </div>
                )
              }
            />
          </div>
          {agents.open && sid && (
            <AgentView
              sid={sid}
              cwd={ctx.cwd}
              live={live}
              target={agents.open}
              running={running}
              onOpen={agents.setOpen}
              onClose={() => agents.setOpen(null)}
            />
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
