import { describe, expect, it } from 'vitest';
import { modKey } from '../../src/components/Composer';
import { titleProblem } from '../../src/components/SessionActions';

describe('modKey', () => {
  it('names a key with the held modifiers the way tmux does', () => {
    const cases: [string, boolean, boolean, string][] = [
      ['r', true, false, 'C-r'],
      ['R', true, false, 'C-r'],
      ['f', false, true, 'M-f'],
      ['F', false, true, 'M-F'],
      ['Up', true, true, 'C-M-Up'],
      ['Enter', false, true, 'M-Enter'],
      [' ', true, false, 'C-Space'],
      ['é', false, true, 'M-é'],
    ];
    for (const [key, ctrl, alt, want] of cases) expect(modKey(key, { ctrl, alt })).toBe(want);
  });
});

describe('titleProblem', () => {
  it('says what the service would refuse', () => {
    expect(titleProblem('Release notes')).toBe('');
    expect(titleProblem('a\nb')).toBe('title has control characters');
    expect(titleProblem('x'.repeat(201))).toBe('title is longer than 200 characters');
    expect(titleProblem('概'.repeat(200))).toBe('');
  });
});
