// The status bar: version line, status line and progress area. Every text goes in as plain text,
// since much of it comes from the launcher or the mirrors.

const byId = (id) => document.getElementById(id);

export function setStatus(text) {
  byId('status-text').textContent = text;
}

export function setVersionLine(text) {
  byId('version-text').textContent = text;
}

// A rejected bridge call carries the error's text; anything else is shown as best we can.
export function errorText(reason) {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}

export function percentText(percent) {
  return `${percent.toFixed(1)}%`;
}

export function showProgress(percent, speed) {
  byId('progress-area').hidden = false;
  byId('progress-bar').style.width = `${Math.min(100, Math.max(0, percent))}%`;
  byId('progress-pct').textContent = percentText(percent);
  // An empty speed keeps the last one: extraction reports carry none.
  if (speed) byId('progress-speed').textContent = speed;
}

export function hideProgress() {
  byId('progress-area').hidden = true;
  byId('progress-bar').style.width = '0%';
  byId('progress-pct').textContent = '0%';
  byId('progress-speed').textContent = '0 KB/s';
}
