// Opens the launcher page in headless Chromium with a test bridge in place of the desktop shell's:
// window.App records every call and answers as the test says; window.AppEvents lets the test emit
// the launcher's events.
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import { startPageServer } from './page_server.js';

export const PARTITIONS = [
  { id: 's1', name: '青龙区', ver: '15', exe: 'lztqol.exe', args: '', packages: [] },
  { id: 's2', name: '白虎区', ver: '', exe: 'lztqol.exe', args: '', packages: [] },
];

const CLOCK_START = Date.UTC(2025, 0, 1);

export const DEFAULT_ANSWERS = {
  GetConfig: { value: { EmbeddedUrl: '', PatchBaseUrl: '', PatchLocalMd5FileName: 'vrmt.txt', GameExeName: 'lztqol.exe', GameDirHints: [], Mirrors: [] } },
  GetVersion: { value: '1.2.3' },
  GetGameDir: { value: '/games/lztq' },
  IsGameReady: { value: true },
  GetRunningGameCount: { value: 0 },
  GetPartitions: { value: PARTITIONS },
  LaunchPartition: { value: null },
  LaunchGameWithAutoLogin: { value: null },
  DownloadClient: { value: '2.0.1' },
  RepairUpdate: { value: null },
  WindowMinimise: { value: null },
  WindowToggleMaximise: { value: null },
  WindowClose: { value: null },
};

// Runs in the page before its own scripts. An answer is { value }, { error } or { hold: true };
// a held call waits until the test releases it.
function installTestBridge({ answers, storage }) {
  if (window !== window.top) return;
  if (storage && !sessionStorage.getItem('test-storage-seeded')) {
    sessionStorage.setItem('test-storage-seeded', '1');
    for (const [key, value] of Object.entries(storage)) localStorage.setItem(key, value);
  }
  const calls = [];
  const held = {};
  const listeners = {};
  const copy = (value) => (value === undefined ? null : JSON.parse(JSON.stringify(value)));
  const settle = (outcome, resolve, reject) => ('error' in outcome ? reject(outcome.error) : resolve(copy(outcome.value)));
  const app = {};
  for (const op of ['AutoDetectGameDir', 'BrowseGameDir', 'DownloadClient', 'GetConfig', 'GetGameDir', 'GetPartitions',
    'GetRunningGameCount', 'GetVersion', 'IsGameReady', 'LaunchGameWithAutoLogin', 'LaunchPartition', 'RepairUpdate',
    'SetGameDir', 'WindowClose', 'WindowMinimise', 'WindowToggleMaximise']) {
    app[op] = (...args) => {
      calls.push({ op, args: copy(args) });
      const answer = answers[op] ?? { value: null };
      return new Promise((resolve, reject) => {
        if (answer.hold) (held[op] ??= []).push({ resolve, reject });
        else settle(answer, resolve, reject);
      });
    };
  }
  window.App = app;
  window.AppEvents = {
    on(name, callback) {
      (listeners[name] ??= []).push(callback);
      return () => listeners[name].splice(listeners[name].indexOf(callback), 1);
    },
  };
  window.__bridge = {
    calls,
    callsOf: (op) => calls.filter((call) => call.op === op).map((call) => call.args),
    setAnswer: (op, answer) => { answers[op] = answer; },
    heldCount: (op) => (held[op] ?? []).length,
    release: (op, outcome) => settle(outcome, ...Object.values(held[op].shift())),
    emit: (name, payload) => { for (const callback of listeners[name] ?? []) callback(copy(payload)); },
    listenerNames: () => Object.keys(listeners).filter((name) => listeners[name].length > 0),
  };
}

export async function startHarness() {
  // Playwright gives the browser a fresh, temporary profile of its own.
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const server = await startPageServer();
  const contexts = [];

  // answers: overrides of DEFAULT_ANSWERS; storage: local-storage values put in place before the
  // page first loads; clock: Playwright's fake clock, standing still.
  async function openPage({ answers = {}, storage = null, clock = false, context = null } = {}) {
    const ownContext = context ?? await browser.newContext({ viewport: { width: 1000, height: 650 } });
    if (!context) contexts.push(ownContext);
    const page = await ownContext.newPage();
    await page.addInitScript(installTestBridge, { answers: { ...DEFAULT_ANSWERS, ...answers }, storage });
    if (clock) {
      await page.clock.install({ time: CLOCK_START });
      // Paused: timers fire only when the test runs the clock on.
      await page.clock.pauseAt(CLOCK_START + 60_000);
    }
    const errors = [];
    page.on('pageerror', (error) => errors.push(error));
    await page.goto(server.url);
    await waitForStartUp(page);
    return { page, bridge: bridgeOf(page), errors, context: ownContext };
  }

  async function closeContexts() {
    await Promise.all(contexts.splice(0).map((context) => context.close()));
  }

  async function close() {
    await closeContexts();
    await browser.close();
    await server.close();
  }

  return { server, openPage, closeContexts, close };
}

// The script subscribes to the launcher's events as its last start-up step.
export async function waitForStartUp(page) {
  await page.waitForFunction(() => window.__bridge?.listenerNames().length === 7);
}

function bridgeOf(page) {
  return {
    calls: (op) => page.evaluate((name) => window.__bridge.callsOf(name), op),
    allCalls: () => page.evaluate(() => window.__bridge.calls.map((call) => call.op)),
    setAnswer: (op, answer) => page.evaluate(([name, value]) => window.__bridge.setAnswer(name, value), [op, answer]),
    heldCount: (op) => page.evaluate((name) => window.__bridge.heldCount(name), op),
    release: (op, outcome) => page.evaluate(([name, value]) => window.__bridge.release(name, value), [op, outcome]),
    emit: (name, payload) => page.evaluate(([event, value]) => window.__bridge.emit(event, value), [name, payload]),
  };
}

// Retries an assertion until it holds or the time is up; page updates follow async answers.
export async function eventually(check, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    try {
      return await check();
    } catch (error) {
      if (Date.now() > deadline) throw error;
      await new Promise((resolve) => setTimeout(resolve, 25));
    }
  }
}

export async function text(page, selector) {
  return page.locator(selector).textContent();
}

export async function expectText(page, selector, expected) {
  await eventually(async () => assert.equal(await text(page, selector), expected));
}

export async function hasClass(page, selector, name) {
  return page.locator(selector).evaluate((element, cls) => element.classList.contains(cls), name);
}

export async function launchButton(page) {
  return page.locator('#launch-btn').evaluate((button) => ({
    label: button.querySelector('.launch-label').textContent,
    disabled: button.disabled,
  }));
}

// Presses the launch button with partition s1 chosen, waits for the success line and returns the
// calls of both launch operations.
export async function launchAndCollectCalls(page, bridge) {
  await page.click('#launch-btn');
  await expectText(page, '#status-text', `${PARTITIONS[0].name} 已启动`);
  return { auto: await bridge.calls('LaunchGameWithAutoLogin'), plain: await bridge.calls('LaunchPartition') };
}
