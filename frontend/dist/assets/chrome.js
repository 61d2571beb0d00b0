// Window chrome: the title bar's window buttons, the gear menu and the embedded website frame.
import { repairUpdate } from './launch.js';
import { setStatus } from './status.js';

const byId = (id) => document.getElementById(id);
const ignore = () => {};

// Window operations answer nothing useful and their failures are not the player's concern.
export function windowMin() {
  window.App.WindowMinimise().catch(ignore);
}

export function windowMax() {
  window.App.WindowToggleMaximise().catch(ignore);
}

export function windowClose() {
  window.App.WindowClose().catch(ignore);
}

function setGearMenuOpen(open) {
  byId('gear-menu').classList.toggle('show', open);
  byId('gear-btn').classList.toggle('active', open);
}

export function toggleGearMenu(event) {
  // The document's click handler below would close the menu again at once.
  event?.stopPropagation();
  setGearMenuOpen(!byId('gear-menu').classList.contains('show'));
}

export function installGearMenuClosing() {
  document.addEventListener('click', (event) => {
    if (!byId('gear-wrap').contains(event.target)) setGearMenuOpen(false);
  });
  // A click into the website frame never reaches this document; the page losing focus tells of it.
  window.addEventListener('blur', () => setGearMenuOpen(false));
}

export function gearAction(name) {
  setGearMenuOpen(false);
  if (name === 'repair') repairUpdate();
}

const EMBEDDED_ADDRESS = '/embedded/';
const EMBEDDED_ATTEMPTS = 40;
const EMBEDDED_RETRY_MS = 1000;

// The local proxy may still be starting when the page loads, so the frame is reloaded until a
// probe of the same address gets any answer at all (an error page from the proxy counts). A redirect
// is an answer too: the probe never follows one, so a site that redirects in a loop costs it one
// request per attempt.
export function loadEmbeddedFrame(config) {
  const frame = byId('game-webview');
  const embeddedUrl = config?.EmbeddedUrl;
  if (typeof embeddedUrl !== 'string' || embeddedUrl === '') {
    frame.src = 'about:blank';
    return;
  }
  const attempt = (number) => {
    frame.src = EMBEDDED_ADDRESS;
    fetch(EMBEDDED_ADDRESS, { mode: 'same-origin', redirect: 'manual', cache: 'no-store' }).then(ignore, () => {
      setStatus(`本地站点 ${EMBEDDED_ADDRESS} 尚未就绪，正在重试(${number}/${EMBEDDED_ATTEMPTS})...`);
      if (number < EMBEDDED_ATTEMPTS) setTimeout(() => attempt(number + 1), EMBEDDED_RETRY_MS);
    });
  };
  attempt(1);
}
