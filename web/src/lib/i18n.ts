// The few words the service sends in its own language (Chinese): the actions that answer a menu
// and the title of the effort slider. The service's JSON keeps them as they are; the UI shows
// each in the browser's language, English or Chinese, from this table. A word the table does not
// know is shown as it came.

export type Lang = 'en' | 'zh';

const WORDS: Record<string, Record<Lang, string>> = {
  切换: { en: 'Toggle', zh: '切换' },
  确认: { en: 'Confirm', zh: '确认' },
  本次: { en: 'This session', zh: '本次' },
  取消: { en: 'Cancel', zh: '取消' },
  调整力度: { en: 'Adjust effort', zh: '调整力度' },
};

/**
 * The UI's language for the browser's preferred languages, in order: the first that is Chinese
 * (zh, zh-CN, zh-Hant-TW, …) or English decides; English when none is.
 */
export function uiLang(langs: readonly string[]): Lang {
  for (const l of langs) {
    const base = l.toLowerCase().split(/[-_]/)[0];
    if (base === 'zh' || base === 'en') return base;
  }
  return 'en';
}

function browserLangs(): readonly string[] {
  if (typeof navigator === 'undefined') return [];
  return navigator.languages?.length ? navigator.languages : [navigator.language ?? ''];
}

/** A word from the service in the given language (the browser's by default). */
export function word(w: string, lang: Lang = uiLang(browserLangs())): string {
  return WORDS[w]?.[lang] ?? w;
}
