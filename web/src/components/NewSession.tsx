// The new-session dialog: choose a directory (browsing with GET /dirs), a permission mode and
// whether to skip permission checks; POST /new starts Claude Code in a fresh tmux session and
// the new session opens once its id is known.

import { useEffect, useRef, useState } from 'preact/hooks';
import { api, ApiError } from '../lib/api';
import { visibleBidi } from '../lib/bidi';
import { navigate } from '../lib/router';
import { refreshSessions } from '../lib/sessions';
import type { DirList } from '../lib/types';

const MODES: { value: string; label: string }[] = [
  { value: 'default', label: 'Ask before edits (default)' },
  { value: 'acceptEdits', label: 'Accept edits' },
  { value: 'plan', label: 'Plan only' },
  { value: 'bypassPermissions', label: 'Bypass permissions' },
];

export function NewSession(p: { onClose: () => void; startDir?: string }) {
  const [dirs, setDirs] = useState<DirList | null>(null);
  const [path, setPath] = useState(p.startDir ?? '');
  const [err, setErr] = useState('');
  const [mode, setMode] = useState('default');
  const [skip, setSkip] = useState(false);
  const [busy, setBusy] = useState(false);
  const dlg = useRef<HTMLDivElement>(null);

  // Only the latest listing asked for is shown: the first one (the start folder) can answer
  // after the user has typed a path and pressed Go, and must not take the user back. Nor does
  // a listing replace what the user typed while it was on its way.
  const latest = useRef(0);
  const edits = useRef(0);
  // `typed` is how many edits the path had when the listing was asked for; the dialog's own
  // first listing counts from none, since it was due before the user could type.
  const browse = async (to?: string, fallback = true, typed = edits.current): Promise<void> => {
    const ticket = ++latest.current;
    try {
      const d = await api.dirs(to);
      if (ticket !== latest.current) return;
      setDirs(d);
      if (typed === edits.current) setPath(d.path);
      setErr('');
    } catch (e) {
      if (ticket !== latest.current) return;
      const why = e instanceof ApiError ? e.message : String(e);
      if (to && fallback && !dirs) {
        // Said, not silent: a session started here would otherwise land in the home folder
        // while its user believes it is in the folder they came from.
        await browse(undefined, false, typed);
        setErr(`The folder ${visibleBidi(to)} cannot be opened (${why}); showing your home folder instead.`);
        return;
      }
      setErr(why);
    }
  };
  useEffect(() => {
    // Effects run after the first paint, so a quick user may already have typed a path and
    // pressed Go: their listing is the one that counts. A folder that is gone (or unreadable)
    // falls back to the home directory.
    if (latest.current === 0) browse(p.startDir, true, 0);
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && p.onClose();
    addEventListener('keydown', onKey);
    return () => removeEventListener('keydown', onKey);
  }, []);

  const join = (base: string, name: string) => (base.endsWith('/') ? base + name : `${base}/${name}`);

  const start = async () => {
    setBusy(true);
    setErr('');
    try {
      const r = await api.newSession({ cwd: path, permission_mode: skip ? '' : mode, skip_permissions: skip });
      refreshSessions();
      p.onClose();
      // The tmux name is the handle that reaches the pane before the session has written a
      // message (until then the list has no row for its id).
      navigate({ view: 'session', id: r.session || r.session_id });
    } catch (e) {
      setErr(e instanceof ApiError ? e.message : String(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div class="modal-back" onClick={(e) => e.target === e.currentTarget && p.onClose()}>
      <div class="modal" role="dialog" aria-modal="true" aria-labelledby="new-title" ref={dlg}>
        <div class="modal-head">
          <h2 id="new-title">New session</h2>
          <button type="button" class="iconbtn" aria-label="Close" onClick={p.onClose}>
            ✕
          </button>
        </div>
        <label class="field">
          <span>Directory</span>
          <div class="pathrow">
            <input
              type="text"
              value={path}
              spellcheck={false}
              autocapitalize="off"
              onInput={(e) => {
                edits.current++;
                setPath((e.target as HTMLInputElement).value);
              }}
              onKeyDown={(e) => e.key === 'Enter' && browse(path)}
              aria-label="Directory"
            />
            <button type="button" class="btn small" onClick={() => browse(path)}>
              Go
            </button>
          </div>
        </label>
        <div class="dirs" role="listbox" aria-label="Folders">
          {dirs && dirs.path !== dirs.parent && (
            <button type="button" class="dir up" onClick={() => browse(dirs.parent)}>
              ‹ ..
            </button>
          )}
          {dirs?.dirs.map((d) => (
            <button type="button" key={d} class="dir" onClick={() => browse(join(dirs.path, d))}>
              {d}
            </button>
          ))}
          {dirs && dirs.dirs.length === 0 && <div class="dim small pad">No folders here.</div>}
        </div>
        <label class="field">
          <span>Permission mode</span>
          <select value={mode} disabled={skip} onChange={(e) => setMode((e.target as HTMLSelectElement).value)}>
            {MODES.map((m) => (
              <option key={m.value} value={m.value}>
                {m.label}
              </option>
            ))}
          </select>
        </label>
        <label class="check">
          <input type="checkbox" checked={skip} onChange={(e) => setSkip((e.target as HTMLInputElement).checked)} />
          <span>Skip all permission checks (--dangerously-skip-permissions)</span>
        </label>
        {err && <div class="banner err">{err}</div>}
        <div class="modal-foot">
          <button type="button" class="btn" onClick={p.onClose}>
            Cancel
          </button>
          <button type="button" class="btn primary" disabled={busy || !path} onClick={start}>
            {busy ? 'Starting…' : 'Start Claude here'}
          </button>
        </div>
      </div>
    </div>
  );
}
