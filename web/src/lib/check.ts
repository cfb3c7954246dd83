// The control service's answers are checked where they enter the app, so a screen never reads a
// number that is a string or walks an "array" that is an object. A check passes the value on
// unchanged (members it does not name are kept) or throws a Malformed that says where the
// answer went wrong; the screens turn that into their error state.

export class Malformed extends Error {}

/** Checks that `v` has the shape of T; `at` names the place in the answer for the error. */
export type Check<T> = (v: unknown, at: string) => T;

function fail(at: string, want: string, v: unknown): never {
  const got = v === null ? 'null' : Array.isArray(v) ? 'an array' : typeof v;
  throw new Malformed(`${at || 'the answer'} is ${got}, not ${want}`);
}

export const str: Check<string> = (v, at) => (typeof v === 'string' ? v : fail(at, 'a string', v));
export const num: Check<number> = (v, at) => (typeof v === 'number' && Number.isFinite(v) ? v : fail(at, 'a number', v));
export const bool: Check<boolean> = (v, at) => (typeof v === 'boolean' ? v : fail(at, 'true or false', v));
export const any: Check<unknown> = (v) => v;

export function arr<T>(item: Check<T>): Check<T[]> {
  return (v, at) => {
    if (!Array.isArray(v)) fail(at, 'an array', v);
    v.forEach((x, i) => item(x, `${at}[${i}]`));
    return v as T[];
  };
}

/** A member that may be left out (or null, which is read as left out). */
export interface Optional<T> {
  optional: Check<T>;
}
export const opt = <T>(c: Check<T>): Optional<T> => ({ optional: c });

type Shape = Record<string, Check<unknown> | Optional<unknown>>;
type Out<S extends Shape> = { [K in keyof S as S[K] extends Optional<unknown> ? never : K]: S[K] extends Check<infer T> ? T : never } & {
  [K in keyof S as S[K] extends Optional<unknown> ? K : never]?: S[K] extends Optional<infer T> ? T : never;
};

/** An object whose named members have the given shapes; other members pass unchecked. */
export function obj<S extends Shape>(shape: S): Check<Out<S>> {
  return (v, at) => {
    if (typeof v !== 'object' || v === null || Array.isArray(v)) fail(at, 'an object', v);
    const o = v as Record<string, unknown>;
    for (const [k, c] of Object.entries(shape)) {
      const where = at ? `${at}.${k}` : k;
      if ('optional' in c) {
        if (o[k] !== undefined && o[k] !== null) c.optional(o[k], where);
      } else c(o[k], where);
    }
    return v as Out<S>;
  };
}

/** Checks `v` against `c`; an answer that does not fit becomes a Malformed naming what it answered. */
export function checked<T>(c: Check<T>, v: unknown, what: string): T {
  try {
    return c(v, '');
  } catch (e) {
    if (e instanceof Malformed) throw new Malformed(`malformed answer from ${what}: ${e.message}`);
    throw e;
  }
}
