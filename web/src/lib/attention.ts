// Telling the user that a session wants them while the page is hidden: a mark in the tab
// title and, when the user allowed it, a system notification. Both clear when the page shows.

const BASE_TITLE = 'vorby';
const KEY = 'vorby.notify';
let marked = false;
let baseTitle = BASE_TITLE;

export function setBaseTitle(t: string): void {
  baseTitle = t || BASE_TITLE;
  document.title = (marked ? '● ' : '') + baseTitle;
}

export function notificationsWanted(): boolean {
  return localStorage.getItem(KEY) === '1' && 'Notification' in window && Notification.permission === 'granted';
}

/** Asks for permission (must run from a click) and remembers the choice. */
export async function enableNotifications(on: boolean): Promise<boolean> {
  if (!on) {
    localStorage.setItem(KEY, '0');
    return false;
  }
  if (!('Notification' in window)) return false;
  const p = Notification.permission === 'default' ? await Notification.requestPermission() : Notification.permission;
  localStorage.setItem(KEY, p === 'granted' ? '1' : '0');
  return p === 'granted';
}

/** Marks the title and notifies, only while the page is hidden. `tag` folds repeats together. */
export function attention(tag: string, title: string, body: string, url: string): void {
  if (document.visibilityState !== 'hidden') return;
  marked = true;
  document.title = '● ' + baseTitle;
  if (!notificationsWanted()) return;
  try {
    const n = new Notification(title, { body, tag, icon: '/icon-192.png' });
    n.onclick = () => {
      window.focus();
      if (location.pathname !== url) {
        history.pushState(null, '', url);
        dispatchEvent(new PopStateEvent('popstate'));
      }
      n.close();
    };
  } catch {
    // some platforms only notify from a service worker; the title mark still shows
  }
}

document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'visible' && marked) {
    marked = false;
    document.title = baseTitle;
  }
});
