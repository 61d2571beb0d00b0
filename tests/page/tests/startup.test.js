// Start-up of the page, the launch button's states and the launcher's events.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  eventually, expectText, hasClass, launchButton, PARTITIONS, startHarness, text,
} from '../support/harness.js';

const INCOMPLETE = '游戏文件不完整：请检查 package\\objects1.pkg 至 objects5.pkg';

let harness;
before(async () => { harness = await startHarness(); });
after(async () => { await harness.close(); });

describe('start-up', () => {
  test('asks for config, version, game directory, running games and partitions, then shows them', async (t) => {
    t.after(() => harness.closeContexts());
    const { page, bridge, errors } = await harness.openPage({
      answers: { GetRunningGameCount: { value: 2 } },
      storage: { selected_partition_id: 's2' },
    });
    assert.deepEqual((await bridge.allCalls()).slice(0, 6),
      ['GetConfig', 'GetVersion', 'GetGameDir', 'IsGameReady', 'GetRunningGameCount', 'GetPartitions']);
    await expectText(page, '#version-text', '启动器版本：1.2.3');
    await expectText(page, '#status-text', '游戏目录：/games/lztq');
    await expectText(page, '#partition-btn-name', '白虎区');
    assert.deepEqual(await launchButton(page), { label: '启动 (2/5)', disabled: false });
    assert.equal(await page.isDisabled('#client-download-btn'), false);
    assert.equal(await hasClass(page, '#client-missing-overlay', 'show'), false);
    assert.equal(await page.locator('#progress-area').isVisible(), false);
    assert.deepEqual(errors, []);
  });

  test('handles each answer as it arrives, whatever the order', async (t) => {
    t.after(() => harness.closeContexts());
    const hold = { hold: true };
    const { page, bridge } = await harness.openPage({
      answers: { GetVersion: hold, GetGameDir: hold, IsGameReady: hold, GetRunningGameCount: hold, GetPartitions: hold },
      storage: { selected_partition_id: 's1' },
    });
    // Before any answer: the button rules apply to the initial state.
    assert.equal(await text(page, '#partition-btn-name'), '选择分区');
    assert.deepEqual(await launchButton(page), { label: '启动', disabled: true });
    assert.equal(await page.isDisabled('#client-download-btn'), false);
    assert.equal(await text(page, '#status-text'), '正在初始化...');

    await bridge.release('GetPartitions', { value: PARTITIONS });
    await expectText(page, '#partition-btn-name', '青龙区');
    await bridge.release('GetRunningGameCount', { value: 3 });
    await eventually(async () => assert.deepEqual(await launchButton(page), { label: '启动 (3/5)', disabled: true }));
    await bridge.release('IsGameReady', { value: true });
    assert.deepEqual(await launchButton(page), { label: '启动 (3/5)', disabled: true }, 'waits for the game directory too');
    await bridge.release('GetGameDir', { value: 'D:\\Games\\LZTQ' });
    await eventually(async () => assert.deepEqual(await launchButton(page), { label: '启动 (3/5)', disabled: false }));
    assert.equal(await text(page, '#status-text'), '游戏目录：D:\\Games\\LZTQ');
    assert.equal(await text(page, '#version-text'), '启动器版本：获取中...');
    await bridge.release('GetVersion', { value: '3.0' });
    await expectText(page, '#version-text', '启动器版本：3.0');
  });

  const gameCheckCases = [
    {
      name: 'incomplete game files open the client-missing prompt',
      answers: { IsGameReady: { value: false } },
      status: INCOMPLETE,
      prompt: true,
    },
    {
      name: 'a failing game directory check shows its own line and no prompt',
      answers: { GetGameDir: { error: '无法读取目录' } },
      status: '无法检测游戏文件完整性',
      prompt: false,
    },
    {
      name: 'a failing readiness check counts as not ready, without prompt',
      answers: { IsGameReady: { error: 'boom' } },
      status: '无法检测游戏文件完整性',
      prompt: false,
    },
  ];
  for (const { name, answers, status, prompt } of gameCheckCases) {
    test(name, async (t) => {
      t.after(() => harness.closeContexts());
      const { page } = await harness.openPage({ answers });
      await expectText(page, '#status-text', status);
      assert.equal(await hasClass(page, '#client-missing-overlay', 'show'), prompt);
      assert.deepEqual(await launchButton(page), { label: '启动', disabled: true });
      assert.equal(await page.isDisabled('#client-download-btn'), false);
    });
  }

  test('failures and empty answers of version, running games and partitions change nothing', async (t) => {
    t.after(() => harness.closeContexts());
    for (const answers of [
      { GetVersion: { error: 'x' }, GetRunningGameCount: { error: 'x' }, GetPartitions: { error: 'x' } },
      { GetVersion: { value: '' }, GetRunningGameCount: { value: null }, GetPartitions: { value: null } },
    ]) {
      const { page, errors } = await harness.openPage({ answers, storage: { selected_partition_id: 's1' } });
      await expectText(page, '#status-text', '游戏目录：/games/lztq');
      assert.equal(await text(page, '#version-text'), '启动器版本：获取中...');
      assert.equal(await text(page, '#partition-btn-name'), '选择分区');
      assert.deepEqual(await launchButton(page), { label: '启动', disabled: false });
      assert.deepEqual(errors, []);
    }
  });
});

describe('launch button', () => {
  test('label and disabled state follow the number of running games', async (t) => {
    t.after(() => harness.closeContexts());
    const { page, bridge } = await harness.openPage();
    await expectText(page, '#status-text', '游戏目录：/games/lztq');
    const cases = [
      { count: 0, label: '启动', disabled: false },
      { count: 2, label: '启动 (2/5)', disabled: false },
      { count: 4, label: '启动 (4/5)', disabled: false },
      { count: 5, label: '已达上限', disabled: true },
      { count: 7, label: '已达上限', disabled: true },
      { count: 'three', label: '启动', disabled: false },
    ];
    for (const { count, label, disabled } of cases) {
      await bridge.emit('runningGames', count);
      assert.deepEqual(await launchButton(page), { label, disabled }, `runningGames ${count}`);
    }
  });

  test('"launchEnabled" false blocks launch and download whatever else holds; true restores the rules', async (t) => {
    t.after(() => harness.closeContexts());
    const { page, bridge } = await harness.openPage({ answers: { GetRunningGameCount: { value: 2 } } });
    await eventually(async () => assert.deepEqual(await launchButton(page), { label: '启动 (2/5)', disabled: false }));
    await bridge.emit('launchEnabled', false);
    assert.deepEqual(await launchButton(page), { label: '启动 (2/5)', disabled: true });
    assert.equal(await page.isDisabled('#client-download-btn'), true);
    // A blocked launch does nothing, not even a message.
    await page.evaluate(() => window.launchGame());
    assert.equal((await bridge.calls('LaunchPartition')).length, 0);
    assert.equal(await text(page, '#status-text'), '游戏目录：/games/lztq');

    await bridge.emit('runningGames', 5);
    await bridge.emit('launchEnabled', true);
    assert.deepEqual(await launchButton(page), { label: '已达上限', disabled: true });
    assert.equal(await page.isDisabled('#client-download-btn'), false);
    await bridge.emit('runningGames', 1);
    assert.deepEqual(await launchButton(page), { label: '启动 (1/5)', disabled: false });
  });
});

describe('events', () => {
  test('status and version lines take the payload as plain text', async (t) => {
    t.after(() => harness.closeContexts());
    const { page, bridge } = await harness.openPage();
    const markup = '<b>镜像</b> <img src=x onerror="window.__injected=1">';
    await bridge.emit('status', markup);
    await bridge.emit('version', `启动器版本：${markup}`);
    assert.equal(await text(page, '#status-text'), markup);
    assert.equal(await text(page, '#version-text'), `启动器版本：${markup}`);
    assert.equal(await page.locator('#statusbar img, #statusbar b').count(), 0);
    assert.equal(await page.evaluate(() => window.__injected), undefined);
  });

  test('progress events drive the progress area and the status line', async (t) => {
    t.after(() => harness.closeContexts());
    const { page, bridge } = await harness.openPage();
    const progress = async () => ({
      visible: await page.locator('#progress-area').isVisible(),
      width: await page.locator('#progress-bar').evaluate((bar) => bar.style.width),
      pct: await text(page, '#progress-pct'),
      speed: await text(page, '#progress-speed'),
      status: await text(page, '#status-text'),
    });
    const steps = [
      {
        event: 'launcherUpdateProgress', payload: { percent: 42.25, speed: '1.5 MB/s' },
        expected: { visible: true, width: '42.25%', pct: '42.3%', speed: '1.5 MB/s', status: '正在更新启动器... 42.3%' },
      },
      {
        event: 'partitionProgress', payload: { partitionId: 's1', percent: 10, speed: '800 KB/s', status: '下载更新包 a.zip' },
        expected: { visible: true, width: '10%', pct: '10.0%', speed: '800 KB/s', status: '下载更新包 a.zip  800 KB/s' },
      },
      {
        name: 'empty status and speed empty the line and keep the last speed',
        event: 'partitionProgress', payload: { partitionId: 's1', percent: 55, speed: '', status: '' },
        expected: { visible: true, width: '55%', pct: '55.0%', speed: '800 KB/s', status: '' },
      },
      {
        name: 'missing fields read as 0 and empty',
        event: 'partitionProgress', payload: { partitionId: 's1' },
        expected: { visible: true, width: '0%', pct: '0.0%', speed: '800 KB/s', status: '' },
      },
      {
        event: 'clientDownloadProgress', payload: { percent: 99.96, speed: '2.0 MB/s', status: '正在下载客户端' },
        expected: { visible: true, width: '99.96%', pct: '100.0%', speed: '2.0 MB/s', status: '正在下载客户端' },
      },
      {
        name: 'an empty client status leaves the line',
        event: 'clientDownloadProgress', payload: { percent: 100, speed: '', status: '' },
        expected: { visible: true, width: '100%', pct: '100.0%', speed: '2.0 MB/s', status: '正在下载客户端' },
      },
    ];
    for (const { event, payload, expected, name } of steps) {
      await bridge.emit(event, payload);
      assert.deepEqual(await progress(), expected, name ?? event);
    }
  });
});
