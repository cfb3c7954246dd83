// The "needs you" view of the session list: one chip per state question (waiting for you at a
// menu, your turn at the prompt, working, stopped on an error) with the number of sessions that answer it; a chip narrows
// the list to those sessions, a second click shows every session again.

import { CHIPS, type Chip, chipMatches, type SessionState } from '../lib/state';

export function StateChips(p: { states: Map<string, SessionState>; chip: Chip | null; onChip: (c: Chip | null) => void }) {
  const count = (c: Chip) => {
    let n = 0;
    for (const st of p.states.values()) if (chipMatches(c, st)) n++;
    return n;
  };
  return (
    <div class="chips" role="group" aria-label="Show only sessions that are">
      {CHIPS.map(({ chip, label }) => {
        const n = count(chip);
        return (
          <button
            type="button"
            key={chip}
            class={`chip ${chip}${p.chip === chip ? ' on' : ''}`}
            aria-pressed={p.chip === chip}
            data-chip={chip}
            onClick={() => p.onChip(p.chip === chip ? null : chip)}
          >
            {label}
            <span class="n">{n}</span>
          </button>
        );
      })}
    </div>
  );
}
