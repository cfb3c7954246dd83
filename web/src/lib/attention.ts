// Telling the user that sessions want them: the number of sessions waiting in the tab title
// and on the app's icon (the installed app's badge where the browser has one, and the favicon);
// while the page is hidden, a mark in the title and, when the user allowed it, a system
// notification, both cleared when the page shows.

import { pageTitle } from './state';

const BASE_TITLE = 'vorby';
const KEY = 'vorby.notify';
let marked = false;
let baseTitle = BASE_TITLE;
let waiting = 0;

function showTitle() {
  document.title = pageTitle(baseTitle, waiting, marked);
}

export function setBaseTitle(t: string): void {
  baseTitle = t || BASE_TITLE;
  showTitle();
}

/** Shows how many sessions wait for the user, in the title and on the icon. */
export function setWaiting(n: number): void {
  if (n === waiting) return;
  waiting = n;
  showTitle();
  const nav = navigator as Navigator & { setAppBadge?: (n: number) => Promise<void>; clearAppBadge?: () => Promise<void> };
  // Browsers that have the call may still refuse it (a page that is not an installed app).
  if (nav.setAppBadge) (n > 0 ? nav.setAppBadge(n) : nav.clearAppBadge?.())?.catch(() => {});
  void drawIconBadge(n);
}

let plainIcon = '';
let iconDraws = 0;

// The favicon with the count on a red disc, drawn on a canvas; the plain icon again at 0.
async function drawIconBadge(n: number) {
  const link = document.querySelector<HTMLLinkElement>('link[rel="icon"]');
  if (!link) return;
  if (!plainIcon) plainIcon = link.href;
  const my = ++iconDraws;
  if (n <= 0) {
    link.type = 'image/svg+xml';
    link.href = plainIcon;
    return;
  }
  try {
    const img = new Image();
    img.src = plainIcon;
    await img.decode();
    if (my !== iconDraws) return;
    const size = 64;
    const c = document.createElement('canvas');
    c.width = c.height = size;
    const g = c.getContext('2d');
    if (!g) return;
    g.drawImage(img, 0, 0, size, size);
    g.fillStyle = '#e5484d';
    g.beginPath();
    g.arc(size - 20, size - 20, 20, 0, 2 * Math.PI);
    g.fill();
    g.fillStyle = '#fff';
    g.font = 'bold 28px sans-serif';
    g.textAlign = 'center';
    g.textBaseline = 'middle';
    g.fillText(n > 9 ? '9+' : String(n), size - 20, size - 18);
    link.type = 'image/png';
    link.href = c.toDataURL('image/png');
  } catch {
    // no canvas or no icon to draw on: the title still says it
  }
}

export function notificationsWanted(): boolean {
  return localStorage.getItem(KEY) === '1' && 'Notification' in window && Notification.permission === 'granted';
}

/**
 * Why the browser will not show notifications, in words that say how to allow them; empty
 * when it may. Browsers refuse them outright to pages that are neither https:// nor localhost.
 */
export function notificationsBlocked(): string {
  if (!('Notification' in window) || Notification.permission !== 'denied') return '';
  if (!window.isSecureContext) {
    return 'This browser allows notifications only on https:// or localhost pages: open vorby through one of those to get them.';
  }
  return 'Notifications are blocked for this site. To allow them, open the site settings (the icon left of the address), set Notifications to Allow, and reload the page.';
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
  showTitle();
  notifyNow(tag, title, body, url);
}

/** A system notification now, when the user allowed them; a click opens `url` in this tab. */
export function notifyNow(tag: string, title: string, body: string, url: string): void {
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
    showTitle();
  }
});
