// The partition overlay with the remembered partition, the launch, the client download and the
// repair.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  eventually, expectText, hasClass, launchButton, PARTITIONS, startHarness, text,
} from '../support/harness.js';

const HOLD = { hold: true };

let harness;
before(async () => { harness = await startHarness(); });
after(async () => { await harness.close(); });

async function progressState(page) {
  return {
    visible: await page.locator('#progress-area').isVisible(),
    pct: await text(page, '#progress-pct'),
    speed: await text(page, '#progress-speed'),
    width: await page.locator('#progress-bar').evaluate((bar) => bar.style.width),
  };
}

const PROGRESS_RESET = { visible: false, pct: '0%', speed: '0 KB/s', width: '0%' };

async function cards(page) {
  return page.locator('#partition-grid .grid-card').evaluateAll((all) => all.map((card) => ({
    id: card.dataset.id,
    text: card.innerText.replace(/\n+/g, '|'),
    selected: card.classList.contains('selected'),
  })));
}

describe('partition overlay', () => {
  test('lists partitions, marks and confirms one, and remembers it', async (t) => {
    t.after(() => harness.closeContexts());
    const { page, bridge, context } = await harness.openPage({ answers: { GetPartitions: HOLD } });
    await bridge.release('GetPartitions', { value: PARTITIONS });

    await page.click('#partition-btn');
    assert.ok(await hasClass(page, '#partition-overlay', 'show'));
    assert.equal(await text(page, '#partition-modal-status'), '正在获取分区信息...');
    assert.equal(await page.isDisabled('#partition-confirm'), true);
    assert.equal(await page.locator('#partition-grid > *').count(), 0);
    await bridge.release('GetPartitions', { value: PARTITIONS });
    await expectText(page, '#partition-modal-status', '共 2 个分区，请选择后点击「确定」');
    assert.deepEqual(await cards(page), [
      { id: 's1', text: '青龙区|版本：15', selected: false },
      { id: 's2', text: '白虎区|版本：未知', selected: false },
    ]);
    assert.equal(await page.isDisabled('#partition-confirm'), true, 'nothing marked yet');

    await page.click('#partition-grid .grid-card >> nth=1');
    assert.deepEqual((await cards(page)).map((card) => card.selected), [false, true]);
    assert.equal(await page.isDisabled('#partition-confirm'), false);
    await page.click('#partition-confirm');
    assert.equal(await hasClass(page, '#partition-overlay', 'show'), false);
    assert.equal(await text(page, '#partition-btn-name'), '白虎区');
    assert.equal(await page.evaluate(() => localStorage.getItem('selected_partition_id')), 's2');

    // An unconfirmed mark is dropped when the overlay is cancelled.
    await bridge.setAnswer('GetPartitions', { value: PARTITIONS });
    await page.click('#partition-btn');
    await eventually(async () => assert.deepEqual((await cards(page)).map((card) => card.selected), [false, true]));
    await page.click('#partition-grid .grid-card >> nth=0');
    await page.click('#partition-overlay .dlg-ghost');
    await page.click('#partition-btn');
    await eventually(async () => assert.deepEqual((await cards(page)).map((card) => card.selected), [false, true]));
    await page.click('#partition-overlay .dialog-close');
    assert.equal(await text(page, '#partition-btn-name'), '白虎区');

    // The choice survives a restart of the page.
    const { page: again } = await harness.openPage({ context });
    await expectText(again, '#partition-btn-name', '白虎区');
  });

  test('a failing list shows the error in the overlay and leaves the grid empty', async (t) => {
    t.after(() => harness.closeContexts());
    const { page } = await harness.openPage({ answers: { GetPartitions: { error: '获取版本文件失败: 所有镜像均不可用' } } });
    await page.click('#partition-btn');
    await expectText(page, '#partition-modal-status', '获取分区失败: 获取版本文件失败: 所有镜像均不可用');
    assert.equal(await page.locator('#partition-grid > *').count(), 0);
    assert.equal(await page.isDisabled('#partition-confirm'), true);
  });

  test('names and versions with markup characters show literally', async (t) => {
    t.after(() => harness.closeContexts());
    const tricky = [{ id: 'x<1>', name: '<img src=x onerror="window.__injected=1">&amp;', ver: '<b>9</b>' }];
    const { page } = await harness.openPage({
      answers: { GetPartitions: { value: tricky } },
      storage: { selected_partition_id: 'x<1>' },
    });
    await expectText(page, '#partition-btn-name', tricky[0].name);
    await page.click('#partition-btn');
    await eventually(async () => assert.deepEqual(await cards(page),
      [{ id: 'x<1>', text: `${tricky[0].name}|版本：<b>9</b>`, selected: true }]));
    assert.equal(await page.locator('#partition-grid img, #partition-grid b').count(), 0);
    assert.equal(await page.evaluate(() => window.__injected), undefined);
  });
});

describe('launch', () => {
  test('launches the remembered partition without login and reports success', async (t) => {
    t.after(() => harness.closeContexts());
    const { page, bridge } = await harness.openPage({
      answers: { LaunchPartition: HOLD },
      storage: { selected_partition_id: 's1' },
    });
    await expectText(page, '#partition-btn-name', '青龙区');
    await page.click('#launch-btn');
    assert.equal(await text(page, '#status-text'), '正在启动 青龙区...');
    assert.deepEqual(await launchButton(page), { label: '启动中', disabled: true });
    assert.equal(await page.isDisabled('#client-download-btn'), true);

    // A second press while the launch runs does nothing.
    await page.evaluate(() => window.launchGame());
    await page.evaluate(() => window.downloadClient());
    assert.equal(await bridge.heldCount('LaunchPartition'), 1);
    assert.equal((await bridge.calls('DownloadClient')).length, 0);

    await bridge.emit('partitionProgress', { partitionId: 's1', percent: 50, speed: '1.0 MB/s', status: '下载更新包' });
    await bridge.emit('runningGames', 1);
    assert.equal(await text(page, '#status-text'), '下载更新包  1.0 MB/s');
    await bridge.setAnswer('GetRunningGameCount', { value: 1 });
    await bridge.release('LaunchPartition', { value: null });

    await expectText(page, '#status-text', '青龙区 已启动');
    assert.deepEqual(await progressState(page), PROGRESS_RESET);
    await eventually(async () => assert.deepEqual(await launchButton(page), { label: '启动 (1/5)', disabled: false }));
    assert.equal(await page.isDisabled('#client-download-btn'), false);
    assert.deepEqual(await bridge.calls('LaunchPartition'), [[PARTITIONS[0]]]);
    assert.equal((await bridge.calls('LaunchGameWithAutoLogin')).length, 0);
    assert.equal((await bridge.calls('GetRunningGameCount')).length, 2, 'asked again after the launch');
  });

  test('a failed launch shows the error and keeps the progress area as it was', async (t) => {
    t.after(() => harness.closeContexts());
    const { page, bridge } = await harness.openPage({
      answers: { LaunchPartition: HOLD, GetRunningGameCount: { value: 0 } },
      storage: { selected_partition_id: 's2' },
    });
    await expectText(page, '#partition-btn-name', '白虎区');
    await page.click('#launch-btn');
    await bridge.emit('partitionProgress', { partitionId: 's2', percent: 37.5, speed: '2.0 MB/s', status: '下载' });
    await bridge.setAnswer('GetRunningGameCount', { error: 'tasklist failed' });
    await bridge.release('LaunchPartition', { error: '更新分区失败: 校验 MD5 失败' });
    await expectText(page, '#status-text', '启动失败: 更新分区失败: 校验 MD5 失败');
    assert.deepEqual(await progressState(page), { visible: true, pct: '37.5%', speed: '2.0 MB/s', width: '37.5%' });
    // Launching is over even though the count could not be read.
    await eventually(async () => assert.deepEqual(await launchButton(page), { label: '启动', disabled: false }));
  });

  test('a remembered partition that no longer exists opens the overlay, where it can be confirmed again', async (t) => {
    t.after(() => harness.closeContexts());
    const { page, bridge } = await harness.openPage({ storage: { selected_partition_id: 'gone' } });
    await eventually(async () => assert.deepEqual(await launchButton(page), { label: '启动', disabled: false }));
    assert.equal(await text(page, '#partition-btn-name'), '选择分区');
    await bridge.setAnswer('GetPartitions', HOLD);
    await page.click('#launch-btn');
    assert.ok(await hasClass(page, '#partition-overlay', 'show'));
    assert.equal(await page.isDisabled('#partition-confirm'), true, 'disabled until the list is there');
    await bridge.release('GetPartitions', { value: PARTITIONS });
    await eventually(async () => assert.equal(await page.isDisabled('#partition-confirm'), false));
    assert.deepEqual((await cards(page)).map((card) => card.selected), [false, false]);
    await page.evaluate(() => localStorage.setItem('selected_partition_id', 'overwritten'));
    await page.click('#partition-confirm');
    assert.equal(await page.evaluate(() => localStorage.getItem('selected_partition_id')), 'gone');
    assert.equal(await text(page, '#partition-btn-name'), '选择分区');
    assert.equal((await bridge.calls('LaunchPartition')).length, 0);
  });

  test('with no list after a failed start-up call, launch opens the overlay which asks again', async (t) => {
    t.after(() => harness.closeContexts());
    const { page, bridge } = await harness.openPage({
      answers: { GetPartitions: { error: '网络错误' } },
      storage: { selected_partition_id: 's1' },
    });
    await eventually(async () => assert.deepEqual(await launchButton(page), { label: '启动', disabled: false }));
    assert.equal(await text(page, '#partition-btn-name'), '选择分区');
    await bridge.setAnswer('GetPartitions', { value: PARTITIONS });
    await page.click('#launch-btn');
    await expectText(page, '#partition-modal-status', '共 2 个分区，请选择后点击「确定」');
    assert.equal((await bridge.calls('GetPartitions')).length, 2);
    assert.deepEqual((await cards(page)).map((card) => card.selected), [true, false]);
    await page.click('#partition-confirm');
    assert.equal(await text(page, '#partition-btn-name'), '青龙区');
    await page.click('#launch-btn');
    await expectText(page, '#status-text', '青龙区 已启动');
    assert.deepEqual(await bridge.calls('LaunchPartition'), [[PARTITIONS[0]]]);
  });

  test('guards: game files incomplete, window limit, launcher updating', async (t) => {
    t.after(() => harness.closeContexts());
    const cases = [
      {
        name: 'incomplete game files',
        answers: { IsGameReady: { value: false } },
        status: '游戏文件不完整：请检查 package\\objects1.pkg 至 objects5.pkg',
      },
      { name: 'five games running', answers: { GetRunningGameCount: { value: 5 } }, status: '最多同时开启 5 个游戏窗口' },
      { name: 'launcher updating', answers: {}, blocked: true, status: '游戏目录：/games/lztq' },
    ];
    for (const { name, answers, blocked, status } of cases) {
      const { page, bridge } = await harness.openPage({ answers, storage: { selected_partition_id: 's1' } });
      await expectText(page, '#partition-btn-name', '青龙区');
      await page.evaluate(() => window.closeClientMissingPrompt());
      if (blocked) await bridge.emit('launchEnabled', false);
      await eventually(async () => assert.equal(await page.isDisabled('#launch-btn'), true));
      await page.evaluate(() => window.launchGame());
      await expectText(page, '#status-text', status);
      assert.equal(await hasClass(page, '#partition-overlay', 'show'), false, name);
      assert.equal((await bridge.calls('LaunchPartition')).length, 0, name);
    }
  });
});

describe('client download', () => {
  const cases = [
    {
      name: 'success with a complete game directory',
      answers: { IsGameReady: { value: true } },
      status: '客户端下载完成，版本：2.0.1',
      progress: PROGRESS_RESET,
      ready: true,
    },
    {
      name: 'success but still incomplete',
      answers: { IsGameReady: { value: false } },
      status: '客户端已解压，但基础游戏文件仍不完整',
      progress: PROGRESS_RESET,
      ready: false,
    },
    {
      name: 'download failure',
      answers: { DownloadClient: { error: '下载客户端失败: 连接超时' } },
      status: '客户端下载失败: 下载客户端失败: 连接超时',
      progress: { visible: true, pct: '12.0%', speed: '3.0 MB/s', width: '12%' },
      ready: false,
    },
    {
      name: 'readiness check failure after the download',
      answers: { IsGameReady: { error: '无法读取目录' } },
      status: '客户端下载失败: 无法读取目录',
      progress: { visible: true, pct: '12.0%', speed: '3.0 MB/s', width: '12%' },
      ready: false,
    },
  ];
  for (const { name, answers, status, progress, ready } of cases) {
    test(`from the prompt: ${name}`, async (t) => {
      t.after(() => harness.closeContexts());
      const { page, bridge } = await harness.openPage({
        answers: { IsGameReady: { value: false }, DownloadClient: HOLD },
        storage: { selected_partition_id: 's1' },
      });
      await eventually(async () => assert.ok(await hasClass(page, '#client-missing-overlay', 'show')));
      await page.click('#client-missing-foot .missing-btn.primary');
      assert.equal(await hasClass(page, '#client-missing-overlay', 'show'), false);
      assert.equal(await text(page, '#status-text'), '正在读取远程客户端配置...');
      assert.equal(await page.isDisabled('#client-download-btn'), true);
      assert.equal(await page.isDisabled('#launch-btn'), true);
      await page.evaluate(() => window.downloadClient());
      assert.equal(await bridge.heldCount('DownloadClient'), 1, 'one download at a time');

      await bridge.emit('clientDownloadProgress', { percent: 12, speed: '3.0 MB/s', status: '正在下载客户端 12%' });
      assert.equal(await text(page, '#status-text'), '正在下载客户端 12%');
      for (const [op, answer] of Object.entries(answers)) await bridge.setAnswer(op, answer);
      await bridge.release('DownloadClient', 'DownloadClient' in answers ? answers.DownloadClient : { value: '2.0.1' });

      await expectText(page, '#status-text', status);
      assert.deepEqual(await progressState(page), progress);
      assert.equal(await page.isDisabled('#client-download-btn'), false);
      assert.equal(await page.isDisabled('#launch-btn'), !ready);
    });
  }
});

describe('repair', () => {
  test('asks first; declining changes nothing, accepting calls the repair without waiting', async (t) => {
    t.after(() => harness.closeContexts());
    const { page, bridge } = await harness.openPage({ answers: { RepairUpdate: HOLD } });
    await expectText(page, '#status-text', '游戏目录：/games/lztq');
    const before = await page.content();
    const messages = [];
    page.once('dialog', (dialog) => { messages.push(dialog.message()); dialog.dismiss(); });
    await page.evaluate(() => window.repairUpdate());
    assert.deepEqual(messages, ['修复更新将清除本地版本缓存并重启启动器，是否继续？']);
    assert.equal((await bridge.calls('RepairUpdate')).length, 0);
    assert.equal(await page.content(), before);

    page.once('dialog', (dialog) => dialog.accept());
    // Returns although the launcher never answers.
    await page.evaluate(() => window.repairUpdate());
    assert.equal(await bridge.heldCount('RepairUpdate'), 1);
  });
});
