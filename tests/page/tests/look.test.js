// The page's fixed texts and the constants of its look, read back from the rendered page, plus
// screenshots of the main window, both overlays and the client-missing prompt for a human eye.
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { eventually, hasClass, startHarness } from '../support/harness.js';

const SCREENSHOTS = fileURLToPath(new URL('../screenshots/', import.meta.url));

let harness;
before(async () => {
  harness = await startHarness();
  await mkdir(SCREENSHOTS, { recursive: true });
});
after(async () => { await harness.close(); });

async function styles(page, selector, properties) {
  return page.locator(selector).first().evaluate((element, names) => {
    const computed = getComputedStyle(element);
    return Object.fromEntries(names.map((name) => [name, computed.getPropertyValue(name)]));
  }, properties);
}

describe('look', () => {
  test('document, fixed texts and initial states', async (t) => {
    t.after(() => harness.closeContexts());
    const { page } = await harness.openPage({ answers: { GetVersion: { hold: true }, GetGameDir: { hold: true } } });
    assert.deepEqual(await page.evaluate(() => ({
      lang: document.documentElement.lang,
      charset: document.characterSet,
      title: document.title,
      viewport: document.querySelector('meta[name=viewport]').content,
      script: [...document.scripts].map((script) => [script.type, new URL(script.src).pathname]),
    })), {
      lang: 'zh-CN',
      charset: 'UTF-8',
      title: '苍翎云阙',
      viewport: 'width=device-width, initial-scale=1.0',
      script: [['module', '/assets/main.js']],
    });
    const texts = {
      '#app-title': '苍翎云阙OL',
      '#version-text': '启动器版本：获取中...',
      '#status-text': '正在初始化...',
      '#partition-btn-name': '选择分区',
      '.launch-label': '启动',
      '.gear-item': '修复更新',
      '#partition-overlay h2': '苍翎云阙OL - 分区选择',
      '#partition-overlay .dialog-section-title': '选择大区',
      '#partition-modal-status': '正在获取分区信息...',
      '#partition-confirm': '确定',
      '#account-overlay h2': '账号管理',
      '#account-overlay .dialog-section-title': '选择登录账号（启动时使用选中的账号）',
      '#acct-empty': '还没有账号，点击下方「＋ 添加账号」新建一个。留空则启动时不自动登录。',
      '#client-missing-title': '客户端文件不完整',
      '#client-missing-body': '将启动器放进您电脑上官府客户端内启动即可游戏（效率最快）。或者点击右上角的下载按钮获取完整客户端（效率较慢）。',
      '#client-missing-body strong': '下载按钮',
      '#progress-info': '0%·0 KB/s',
    };
    for (const [selector, expected] of Object.entries(texts)) {
      assert.equal((await page.locator(selector).first().textContent()).trim(), expected, selector);
    }
    const attributes = [
      ['#app-logo', 'src', '/app.ico'],
      ['#app-logo', 'alt', '苍翎云阙OL'],
      ['#client-download-btn', 'title', '下载客户端'],
      ['#gear-btn', 'title', '设置'],
      ['#partition-btn', 'title', '选择分区'],
      ['#account-btn', 'title', '账号配置'],
      ['#acct-name', 'placeholder', '如：大号 / 小号'],
      ['#acct-account', 'placeholder', '输入游戏账号'],
      ['#acct-password', 'placeholder', '输入游戏密码'],
      ['#acct-password', 'type', 'password'],
      ['#client-missing-modal', 'role', 'dialog'],
      ['#client-missing-modal', 'aria-modal', 'true'],
      ['#client-missing-modal', 'aria-labelledby', 'client-missing-title'],
    ];
    for (const [selector, name, expected] of attributes) {
      assert.equal(await page.getAttribute(selector, name), expected, `${selector} ${name}`);
    }
    assert.equal(await page.locator('#win-controls .wc-btn[title]').count(), 2, 'only download and gear have tooltips');
    assert.ok(await page.locator('#app-logo').evaluate((img) => img.complete && img.naturalWidth > 0), 'the icon loads');
    for (const hidden of ['#partition-overlay', '#account-overlay', '#client-missing-overlay', '#gear-menu', '#acct-form', '#progress-area']) {
      assert.equal(await page.locator(hidden).isVisible(), false, hidden);
    }
    assert.ok(await hasClass(page, '#acct-form', 'hidden'));
    assert.equal(await page.isDisabled('#client-download-btn'), false, 'enabled by the first button refresh');
    assert.equal(await page.isDisabled('#launch-btn'), true);
  });

  test('sizes and colours of the main regions', async (t) => {
    t.after(() => harness.closeContexts());
    const { page } = await harness.openPage();
    const cases = [
      ['body', { 'background-color': 'rgb(22, 27, 34)', color: 'rgb(224, 224, 224)', 'user-select': 'none', overflow: 'hidden' }],
      ['#titlebar', { height: '64px', 'background-color': 'rgb(22, 27, 34)' }],
      ['#app-logo', { width: '32px', height: '32px' }],
      ['#app-title', { 'font-size': '16px', 'font-weight': '900', color: 'rgb(230, 237, 243)', 'letter-spacing': '1px' }],
      ['.wc-btn', { width: '46px', height: '64px' }],
      ['#webview-area', { 'background-color': 'rgb(10, 10, 10)' }],
      ['#statusbar', { 'min-height': '68px', 'border-top-width': '2px', 'border-top-color': 'rgb(26, 109, 204)', 'padding-left': '20px', 'column-gap': '14px' }],
      ['#version-text', { color: 'rgb(154, 164, 175)', 'font-size': '13px' }],
      ['#status-text', { color: 'rgb(203, 213, 225)', 'font-size': '12px', 'max-width': '240px', 'white-space': 'nowrap', 'margin-top': '3px' }],
      ['#partition-btn', { height: '42px', 'min-width': '108px', 'border-top-left-radius': '21px', 'background-color': 'rgb(33, 38, 45)' }],
      ['#partition-btn .dot', { width: '7px', 'background-color': 'rgb(52, 211, 153)' }],
      ['#launch-btn', { height: '44px', 'min-width': '158px', 'border-top-left-radius': '22px', 'font-size': '17px', 'font-weight': '900' }],
      ['#account-btn', { width: '42px', height: '42px', 'border-top-left-radius': '50%' }],
      ['.dialog', { width: '460px', 'background-color': 'rgb(26, 29, 33)', 'border-top-left-radius': '8px' }],
      ['#client-missing-modal', { width: '420px', 'border-top-color': 'rgb(26, 109, 204)', 'border-top-left-radius': '7px' }],
    ];
    for (const [selector, expected] of cases) {
      assert.deepEqual(await styles(page, selector, Object.keys(expected)), expected, selector);
    }
    // The disabled launch button: grey, no shadow.
    await page.evaluate(() => { document.getElementById('launch-btn').disabled = true; });
    assert.deepEqual(await styles(page, '#launch-btn', ['background-image', 'background-color', 'color', 'box-shadow', 'cursor']), {
      'background-image': 'none', 'background-color': 'rgb(75, 85, 99)', color: 'rgb(156, 163, 175)', 'box-shadow': 'none', cursor: 'not-allowed',
    });
  });

  test('stacking: gear menu above everything, the prompt above the other overlays', async (t) => {
    t.after(() => harness.closeContexts());
    const { page } = await harness.openPage({ answers: { IsGameReady: { value: false } } });
    await eventually(async () => assert.ok(await hasClass(page, '#client-missing-overlay', 'show')));
    await page.evaluate(() => {
      document.getElementById('partition-overlay').classList.add('show');
      document.getElementById('gear-menu').classList.add('show');
    });
    const topmost = await page.evaluate(() => {
      const at = (element) => {
        const box = element.getBoundingClientRect();
        return document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
      };
      const dialog = document.querySelector('#partition-overlay .dialog');
      return {
        gear: at(document.querySelector('.gear-item')).closest('#gear-menu') !== null,
        prompt: at(dialog).closest('#client-missing-overlay') !== null,
      };
    });
    assert.deepEqual(topmost, { gear: true, prompt: true });
  });
});

describe('screenshots', () => {
  test('main window, partition overlay, account overlay and client-missing prompt', async (t) => {
    t.after(() => harness.closeContexts());
    const { page, bridge } = await harness.openPage({
      answers: { GetRunningGameCount: { value: 2 } },
      storage: {
        selected_partition_id: 's1',
        selected_account_id: 'b',
        accounts: JSON.stringify([
          { id: 'a', name: '大号', account: 'hero01', password: '' },
          { id: 'b', name: '', account: 'alt_account', password: '' },
          { id: 'c', name: '仓库号', account: 'store', password: '' },
        ]),
      },
    });
    await eventually(async () => assert.equal(await page.isDisabled('#launch-btn'), false));
    await bridge.emit('partitionProgress', { partitionId: 's1', percent: 42.5, speed: '1.5 MB/s', status: '正在下载更新包 p1.zip' });
    await page.screenshot({ path: `${SCREENSHOTS}main.png` });
    await page.click('#gear-btn');
    await page.hover('.gear-item');
    await page.screenshot({ path: `${SCREENSHOTS}gear-menu.png`, clip: { x: 600, y: 0, width: 400, height: 160 } });
    await page.mouse.click(500, 300);

    await page.click('#partition-btn');
    await eventually(async () => assert.equal(await page.locator('#partition-grid .grid-card').count(), 2));
    await page.screenshot({ path: `${SCREENSHOTS}partition-overlay.png` });
    await page.click('#partition-overlay .dlg-ghost');

    await page.click('#account-btn');
    await page.evaluate(() => window.openAcctForm('a'));
    await page.hover('#account-grid .acct-card >> nth=1');
    await page.screenshot({ path: `${SCREENSHOTS}account-overlay.png` });
    await page.click('#account-overlay .dialog-close');

    await page.evaluate(() => window.openClientMissingPrompt());
    await page.screenshot({ path: `${SCREENSHOTS}client-missing.png` });
  });
});
