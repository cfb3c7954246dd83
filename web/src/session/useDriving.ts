// Driving the open session's pane: keys, prompts, menu answers and resuming it, with what the
// session said back (a refusal and what could be done about it, a note, a slash command's
// output).

import { useEffect, useRef, useState } from 'preact/hooks';
import { api, ApiError, type SendResult } from '../lib/api';
import { navigate } from '../lib/router';
import { refreshSessions } from '../lib/sessions';
import type { CtrlAction, CtrlState, SessionRow } from '../lib/types';
import type { Conversation } from '../transcript/conversation';
import { optionInput } from '../components/StatePanel';

export interface Refusal {
  text: string;
  action?: { label: string; run: () => void };
}

export interface Driving {
  refusal: Refusal | null;
  note: string;
  cmdOut: { md: string } | null;
  setRefusal: (r: Refusal | null) => void;
  setNote: (n: string) => void;
  dismissCmdOut: () => void;
  sendKey: (key: string) => Promise<void>;
  resume: () => Promise<void>;
  onSend: (text: string, images: string[]) => Promise<boolean>;
  onOption: (index: number) => void;
  onAction: (a: CtrlAction) => void;
}

interface Inputs {
  id: string;
  target: string;
  sid: string;
  conv: Conversation;
  pane: CtrlState | null;
  rows: SessionRow[];
  /** Follows the pane afresh. */
  restart: () => void;
  /** A prompt went: the conversation scrolls to its end. */
  sent: () => void;
}

export function useDriving(p: Inputs): Driving {
  const [refusal, setRefusal] = useState<Refusal | null>(null);
  const [note, setNote] = useState('');
  const [cmdOut, setCmdOut] = useState<{ md: string } | null>(null);
  const cmdWatch = useRef(0);

  useEffect(() => {
    setRefusal(null);
    setNote('');
    setCmdOut(null);
    cmdWatch.current++;
  }, [p.id]);

  const sendKey = async (key: string) => {
    try {
      const r = await api.sendKeys({ session: p.target, keys: [key] });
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
        killed = (await api.takeover(p.target)).killed ?? [];
      } catch (e) {
        // A session that already has its pane needs no takeover; anything else stops here.
        if (!(e instanceof ApiError && e.status === 409 && /live tmux pane/.test(e.message))) throw e;
      }
      const r = await api.start(p.target);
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
        const next = p.rows.find((r) => r.live && r.tmux === p.target && r.session_id !== p.sid);
        return {
          text: 'This session’s pane has moved on to a newer session.',
          action: next
            ? { label: 'Open the newer session', run: () => navigate({ view: 'session', id: next.session_id }) }
            : { label: 'Follow the pane', run: p.restart },
        };
      }
      case 'input':
        return { text: r.reason ? `Nothing was sent: ${r.reason}.` : 'Nothing was sent.' };
      default:
        return { text: `The session refused the input (${r.kind ?? 'unknown'}).` };
    }
  }

  // A slash command answers in the transcript, not as a message: its output is looked for
  // after the offset the command was sent at, for a while.
  const watchCmd = (since: number) => {
    const my = ++cmdWatch.current;
    const started = Date.now();
    let cursor = Math.max(0, since);
    const sid = p.sid;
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
    const since = p.conv.lastOffset();
    try {
      const r = await api.sendKeys({ session: p.target, text, images, clear: true, enter: true });
      if (!r.ok) {
        setRefusal(refusalFor(r));
        return false;
      }
      p.sent();
      if (text.trim().startsWith('/')) watchCmd(since);
      return true;
    } catch (e) {
      setRefusal({ text: `Not sent: ${e instanceof ApiError ? e.message : String(e)}` });
      return false;
    }
  };

  const onOption = (index: number) => {
    if (!p.pane) return;
    const input = optionInput(p.pane, index);
    if (!input.text && !input.keys) return;
    api.sendKeys({ session: p.target, ...input }).then((r) => !r.ok && setRefusal(refusalFor(r)), () => {});
  };
  const onAction = (a: CtrlAction) => {
    const body = a.keys?.length ? { session: p.target, keys: a.keys } : { session: p.target, text: a.text ?? '' };
    api.sendKeys(body).then((r) => !r.ok && setRefusal(refusalFor(r)), () => {});
  };

  return {
    refusal,
    note,
    cmdOut,
    setRefusal,
    setNote,
    dismissCmdOut: () => setCmdOut(null),
    sendKey,
    resume,
    onSend,
    onOption,
    onAction,
  };
}
