// The session header's menu of actions on the session itself: stop its Claude Code, rename it,
// archive or unarchive it, download its conversation as Markdown.
// Each action that cannot be undone asks first; what happened is said in the session's notice.

import { useEffect, useRef, useState } from 'preact/hooks';
import { api, ApiError } from '../lib/api';
import { refreshSessions } from '../lib/sessions';

export interface ActionsProps {
  /** The pane target ("cc-" and 8 characters, or a tmux name). */
  target: string;
  /** The full session id, once known. */
  sid: string;
  /** The title shown now. */
  title: string;
  archived: boolean;
  live: boolean;
  /** Says what an action did (or why it failed) under the conversation. */
  onNote: (text: string, failed?: boolean) => void;
}

type Dialog = 'stop' | 'rename' | null;

/** Why a name cannot be kept, in the words the service uses; '' when it can. */
export function titleProblem(t: string): string {
  // eslint-disable-next-line no-control-regex
  if (/[\u0000-\u001f\u007f-\u009f]/.test(t)) return 'title has control characters';
  if ([...t.trim()].length > 200) return 'title is longer than 200 characters';
  return '';
}

export function SessionActions(p: ActionsProps) {
  const [open, setOpen] = useState(false);
  const [dialog, setDialog] = useState<Dialog>(null);
  const [busy, setBusy] = useState(false);
  const menu = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open) return;
    const close = (e: Event) => {
      if (e instanceof KeyboardEvent ? e.key === 'Escape' : !menu.current?.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener('pointerdown', close);
    document.addEventListener('keydown', close);
    return () => {
      document.removeEventListener('pointerdown', close);
      document.removeEventListener('keydown', close);
    };
  }, [open]);

  const [name, setName] = useState('');
  const [nameErr, setNameErr] = useState('');
  const session = p.sid || p.target;

  const pick = (d: Dialog) => {
    setOpen(false);
    setDialog(d);
    if (d === 'rename') {
      setName(p.title);
      setNameErr('');
    }
  };

  const rename = async (e?: Event) => {
    e?.preventDefault();
    const problem = titleProblem(name);
    if (problem) return setNameErr(`Cannot rename: ${problem}.`);
    setBusy(true);
    try {
      const r = await api.rename(session, name);
      await refreshSessions();
      setDialog(null);
      p.onNote(r.title ? `Renamed to “${r.title}”.` : 'The name is cleared: Claude Code’s title shows again.');
    } catch (err) {
      setNameErr(`Cannot rename: ${err instanceof ApiError ? err.message : String(err)}.`);
    } finally {
      setBusy(false);
    }
  };

  const stop = async () => {
    setBusy(true);
    try {
      const r = await api.stop(p.target);
      p.onNote(r.how === 'signal' ? 'Stopped: Claude Code did not exit by itself and was terminated.' : 'Stopped: Claude Code has exited.');
      setDialog(null);
      await refreshSessions();
    } catch (e) {
      p.onNote(`Could not stop: ${e instanceof ApiError ? e.message : String(e)}`, true);
      setDialog(null);
    } finally {
      setBusy(false);
    }
  };

  const archive = async (archived: boolean) => {
    setOpen(false);
    try {
      await api.archive(session, archived);
      await refreshSessions();
      p.onNote(archived ? 'Archived: the list leaves it out (Show archived brings it back); search still finds it.' : 'Unarchived: the session is back in the list.');
    } catch (e) {
      p.onNote(`Could not ${archived ? 'archive' : 'unarchive'}: ${e instanceof ApiError ? e.message : String(e)}`, true);
    }
  };

  // The service renders the whole transcript, not only the pages loaded here, and names the file.
  const exportMd = () => {
    setOpen(false);
    const a = document.createElement('a');
    a.href = `/export?session=${encodeURIComponent(session)}`;
    a.download = '';
    document.body.appendChild(a);
    a.click();
    a.remove();
  };

  return (
    <div class="sactions" ref={menu}>
      <button
        type="button"
        class="iconbtn"
        aria-label="Session actions"
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
      >
        ⋮
      </button>
      {open && (
        <div class="menu" role="menu" aria-label="Session actions">
          <button type="button" role="menuitem" disabled={!p.live} onClick={() => pick('stop')}>
            Stop
          </button>
          <button type="button" role="menuitem" disabled={!session} onClick={() => pick('rename')}>
            Rename
          </button>
          <button type="button" role="menuitem" disabled={!session} onClick={() => archive(!p.archived)}>
            {p.archived ? 'Unarchive' : 'Archive'}
          </button>
          <button type="button" role="menuitem" disabled={!p.sid} onClick={exportMd}>
            Export as Markdown
          </button>
        </div>
      )}
      {dialog === 'stop' && (
        <div class="modal-back" onClick={(e) => e.target === e.currentTarget && !busy && setDialog(null)}>
          <div class="modal" role="dialog" aria-modal="true" aria-labelledby="stop-title">
            <h2 id="stop-title">Stop this session?</h2>
            <p class="dim">
              Claude Code is interrupted and asked to exit; if it does not, its process is terminated. Resume brings the conversation back.
            </p>
            <div class="modal-foot">
              <button type="button" class="btn" disabled={busy} onClick={() => setDialog(null)}>
                Cancel
              </button>
              <button type="button" class="btn primary danger" disabled={busy} onClick={stop}>
                {busy ? 'Stopping…' : 'Stop session'}
              </button>
            </div>
          </div>
        </div>
      )}
      {dialog === 'rename' && (
        <div class="modal-back" onClick={(e) => e.target === e.currentTarget && !busy && setDialog(null)}>
          <div class="modal" role="dialog" aria-modal="true" aria-labelledby="rename-title">
          <form class="modal-form" onSubmit={rename}>
            <h2 id="rename-title">Rename session</h2>
            <label class="field">
              <span>Name (empty for Claude Code’s title)</span>
              <input
                type="text"
                value={name}
                maxLength={400}
                autoFocus
                onInput={(e) => {
                  setName((e.target as HTMLInputElement).value);
                  setNameErr('');
                }}
              />
            </label>
            {nameErr && (
              <p class="formerr" role="alert">
                {nameErr}
              </p>
            )}
            <div class="modal-foot">
              <button type="button" class="btn" disabled={busy} onClick={() => setDialog(null)}>
                Cancel
              </button>
              <button type="submit" class="btn primary" disabled={busy}>
                {busy ? 'Saving…' : 'Save'}
              </button>
            </div>
          </form>
          </div>
        </div>
      )}
    </div>
  );
}
