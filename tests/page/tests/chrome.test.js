// Window chrome: window buttons, drag regions, the gear menu, overlays' closing and the embedded
// website frame with its retries.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { eventually, expectText, hasClass, startHarness, text } from '../support/harness.js';

const WITH_SITE = { GetConfig: { value: { EmbeddedUrl: 'http://127.0.0.1:9/', Mirrors: [] } } };

let harness;
before(async () => { harness = await startHarness(); });
after(async () => { await harness.close(); });

describe('window chrome', () => {
  test('window buttons call their operation at once; failures are ignored', async (t) => {
    t.after(() => harness.closeContexts());
    const { page, bridge, errors } = await harness.openPage({
      answers: { WindowMinimise: { error: '最小化失败' }, WindowToggleMaximise: { error: 'x' }, WindowClose: { error: 'x' } },
    });
    // Download, gear, minimise, maximise, close.
    const buttons = page.locator('#win-controls .wc-btn');
    assert.deepEqual(await buttons.evaluateAll((all) => all.map((button) => button.id)),
      ['client-download-btn', 'gear-btn', '', '', 'btn-close']);
    await buttons.nth(2).click();
    await buttons.nth(3).click();
    await buttons.nth(4).click();
    const ops = (await bridge.allCalls()).filter((op) => op.startsWith('Window'));
    assert.deepEqual(ops, ['WindowMinimise', 'WindowToggleMaximise', 'WindowClose']);
    assert.deepEqual(errors, []);
    assert.equal(await text(page, '#status-text'), '游戏目录：/games/lztq');
  });

  test('title bar and brand drag the window; its buttons do not', async (t) => {
    t.after(() => harness.closeContexts());
    const { page } = await harness.openPage();
    const dragOf = (selector) => page.locator(selector).first().evaluate(
      (element) => getComputedStyle(element).getPropertyValue('--launcher-drag').trim());
    const cases = {
      '#titlebar': 'drag',
      '#app-brand': 'drag',
      '#app-title': 'drag',
      '#titlebar-btns': 'no-drag',
      '#win-controls': 'no-drag',
      '#client-download-btn': 'no-drag',
      '#gear-btn': 'no-drag',
      '.gear-item': 'no-drag',
      '#btn-close': 'no-drag',
      '#statusbar': '',
      '#launch-btn': '',
    };
    for (const [selector, expected] of Object.entries(cases)) {
      assert.equal(await dragOf(selector), expected, selector);
    }
    // The space between brand and window controls belongs to the title bar itself.
    const gap = await page.evaluate(() => {
      const brand = document.getElementById('app-brand').getBoundingClientRect();
      const controls = document.getElementById('win-controls').getBoundingClientRect();
      const hit = document.elementFromPoint((brand.right + controls.left) / 2, 32);
      return getComputedStyle(hit).getPropertyValue('--launcher-drag').trim();
    });
    assert.equal(gap, 'drag');
    // The logo ignores the pointer, so a press on it lands on the brand.
    assert.equal(await page.locator('#app-logo').evaluate((img) => getComputedStyle(img).pointerEvents), 'none');
  });

  test('gear menu: toggles on the gear, stays open inside, closes outside and on its entry', async (t) => {
    t.after(() => harness.closeContexts());
    const { page, bridge } = await harness.openPage();
    const state = async () => ({ menu: await hasClass(page, '#gear-menu', 'show'), gear: await hasClass(page, '#gear-btn', 'active') });
    const open = { menu: true, gear: true };
    const closed = { menu: false, gear: false };
    assert.deepEqual(await state(), closed);

    await page.click('#gear-btn');
    assert.deepEqual(await state(), open);
    await page.click('#gear-btn');
    assert.deepEqual(await state(), closed, 'second click on the gear');

    await page.click('#gear-btn');
    await page.click('#gear-menu', { position: { x: 2, y: 2 } });
    assert.deepEqual(await state(), open, 'click on the menu padding');
    await page.click('#webview-area');
    assert.deepEqual(await state(), closed, 'click into the website frame');

    await page.click('#gear-btn');
    await page.click('#version-text');
    assert.deepEqual(await state(), closed, 'click in the status bar');

    // The entry closes the menu first, then asks for the repair confirmation.
    await page.evaluate(() => {
      window.confirm = (message) => {
        window.__confirmed = { message, menuOpen: document.getElementById('gear-menu').classList.contains('show') };
        return false;
      };
    });
    await page.click('#gear-btn');
    await page.click('.gear-item');
    assert.deepEqual(await page.evaluate(() => window.__confirmed),
      { message: '修复更新将清除本地版本缓存并重启启动器，是否继续？', menuOpen: false });
    assert.deepEqual(await state(), closed, 'entry click');
    assert.equal((await bridge.calls('RepairUpdate')).length, 0, 'declined repair calls nothing');
    assert.equal(await text(page, '#status-text'), '游戏目录：/games/lztq');

    await page.evaluate(() => { window.confirm = () => true; });
    await page.evaluate(() => window.gearAction('repair'));
    await eventually(async () => assert.equal((await bridge.calls('RepairUpdate')).length, 1));
    await page.evaluate(() => window.gearAction('unknown'));
  });

  test('overlays close only through their buttons: not by the backdrop, not by a key', async (t) => {
    t.after(() => harness.closeContexts());
    const { page } = await harness.openPage({ answers: { IsGameReady: { value: false } } });
    await eventually(async () => assert.ok(await hasClass(page, '#client-missing-overlay', 'show')));
    await page.mouse.click(5, 5);
    await page.keyboard.press('Escape');
    assert.ok(await hasClass(page, '#client-missing-overlay', 'show'));
    await page.click('text=知道了');
    assert.equal(await hasClass(page, '#client-missing-overlay', 'show'), false);

    for (const [opener, overlay, closer] of [
      ['#partition-btn', '#partition-overlay', '#partition-overlay .dialog-close'],
      ['#account-btn', '#account-overlay', '#account-overlay .dialog-close'],
    ]) {
      await page.click(opener);
      await page.mouse.click(5, 5);
      await page.keyboard.press('Escape');
      assert.ok(await hasClass(page, overlay, 'show'), overlay);
      await page.click(closer);
      assert.equal(await hasClass(page, overlay, 'show'), false, overlay);
    }
  });

  test('the status line stays on one line, cut at 240 px', async (t) => {
    t.after(() => harness.closeContexts());
    const { page, bridge } = await harness.openPage();
    await bridge.emit('status', '很长的状态'.repeat(40));
    const box = await page.locator('#status-text').evaluate((line) => ({
      width: line.getBoundingClientRect().width,
      height: line.getBoundingClientRect().height,
      overflowing: line.scrollWidth > line.clientWidth,
      ellipsis: getComputedStyle(line).textOverflow,
    }));
    assert.ok(box.width <= 240, `width ${box.width}`);
    assert.ok(box.height < 24, `height ${box.height}`);
    assert.ok(box.overflowing);
    assert.equal(box.ellipsis, 'ellipsis');
  });
});

describe('embedded website frame', () => {
  const frameSrc = (page) => page.locator('#game-webview').evaluate((frame) => frame.getAttribute('src'));

  test('without an embedded URL the frame stays blank and nothing is retried', async (t) => {
    t.after(() => harness.closeContexts());
    harness.server.resetEmbedded('down');
    for (const answers of [{}, { GetConfig: { error: '配置不可用' } }]) {
      const { page } = await harness.openPage({ answers, clock: true });
      await page.clock.runFor(5000);
      assert.equal(await frameSrc(page), 'about:blank');
      assert.equal(await page.locator('#game-webview').getAttribute('sandbox'), 'allow-scripts allow-forms allow-modals');
      assert.equal(await text(page, '#status-text'), '游戏目录：/games/lztq');
    }
    assert.equal(harness.server.embedded.requests.length, 0);
  });

  test('a site that answers, even with 502, is ready at the first attempt', async (t) => {
    t.after(() => harness.closeContexts());
    harness.server.resetEmbedded('error');
    const { page } = await harness.openPage({ answers: WITH_SITE, clock: true });
    await eventually(() => assert.equal(harness.server.embeddedRequests('iframe'), 1));
    await eventually(() => assert.equal(harness.server.embeddedRequests('empty'), 1));
    await page.clock.runFor(3000);
    await new Promise((resolve) => setTimeout(resolve, 200));
    assert.equal(harness.server.embeddedRequests('empty'), 1);
    assert.equal(await frameSrc(page), '/embedded/');
    assert.equal(await text(page, '#status-text'), '游戏目录：/games/lztq');
  });

  test('an unreachable site gets exactly 40 attempts one second apart, each reloading the frame', async (t) => {
    t.after(() => harness.closeContexts());
    harness.server.resetEmbedded('down');
    const { page } = await harness.openPage({ answers: WITH_SITE, clock: true });
    const message = (n) => `本地站点 /embedded/ 尚未就绪，正在重试(${n}/40)...`;
    const probes = () => harness.server.embeddedRequests('empty');
    // Each attempt's frame request is awaited before the clock moves on: a reload that starts while
    // the previous one is still on its way cancels it, as on a busy machine.
    const frameLoads = (n) => eventually(() => assert.equal(harness.server.embeddedRequests('iframe'), n));

    await expectText(page, '#status-text', message(1));
    await frameLoads(1);
    // The next attempt waits a full second.
    await page.clock.runFor(999);
    await new Promise((resolve) => setTimeout(resolve, 200));
    assert.equal(probes(), 1);
    await page.clock.runFor(1);
    await expectText(page, '#status-text', message(2));
    await frameLoads(2);

    for (let n = 3; n <= 40; n++) {
      await page.clock.runFor(1000);
      await expectText(page, '#status-text', message(n));
      await frameLoads(n);
    }
    await page.clock.runFor(10000);
    await new Promise((resolve) => setTimeout(resolve, 300));
    assert.equal(probes(), 40);
    assert.equal(harness.server.embeddedRequests('iframe'), 40);
    assert.equal(await text(page, '#status-text'), message(40));
  });

  test('a site that redirects in a loop is ready at once; the probe follows no redirect', async (t) => {
    t.after(() => harness.closeContexts());
    harness.server.resetEmbedded('loop');
    const { page } = await harness.openPage({ answers: WITH_SITE, clock: true });
    await eventually(() => assert.equal(harness.server.embeddedRequests('empty'), 1));
    await page.clock.runFor(5000);
    await new Promise((resolve) => setTimeout(resolve, 500));
    assert.equal(harness.server.embeddedRequests('empty'), 1);
    assert.equal(await text(page, '#status-text'), '游戏目录：/games/lztq');
    // Only the frame's own chain remains, which the browser ends itself.
    assert.ok(harness.server.embedded.requests.length <= 25, `${harness.server.embedded.requests.length} requests`);
  });

  test('a site that comes up stops the retries', async (t) => {
    t.after(() => harness.closeContexts());
    harness.server.resetEmbedded('down');
    const { page } = await harness.openPage({ answers: WITH_SITE, clock: true });
    await expectText(page, '#status-text', '本地站点 /embedded/ 尚未就绪，正在重试(1/40)...');
    harness.server.embedded.mode = 'up';
    await page.clock.runFor(1000);
    await eventually(() => assert.equal(harness.server.embeddedRequests('empty'), 2));
    await page.clock.runFor(5000);
    await new Promise((resolve) => setTimeout(resolve, 200));
    assert.equal(harness.server.embeddedRequests('empty'), 2);
    await eventually(async () => assert.equal(
      await page.frameLocator('#game-webview').locator('p').textContent(), 'operator site'));
  });
});
