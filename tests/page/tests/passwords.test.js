// Saved passwords at rest: sealed in local storage under a key the page cannot export, opened
// again for the launch, and records stored in clear by older pages still used and then sealed.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { eventually, expectText, launchAndCollectCalls, startHarness } from '../support/harness.js';

const SEALED = /^enc:v1:[A-Za-z0-9+/]+=*$/;

let harness;
before(async () => { harness = await startHarness(); });
after(async () => { await harness.close(); });

async function addAccount(page, account, password) {
  await page.click('#account-btn');
  await page.click('#account-overlay .dialog-foot .dlg-primary');
  await page.fill('#acct-account', account);
  await page.fill('#acct-password', password);
  await page.click('#acct-form .dlg-primary');
  await page.click('#account-overlay .dialog-close');
}

function storedRecords(page) {
  return page.evaluate(() => JSON.parse(localStorage.getItem('accounts') ?? '[]'));
}

// Holds back every opening of a sealed password until the test lets it go.
function holdDecryption() {
  const decrypt = SubtleCrypto.prototype.decrypt;
  let release;
  const released = new Promise((resolve) => { release = resolve; });
  window.releaseDecryption = release;
  SubtleCrypto.prototype.decrypt = function heldDecrypt(...args) {
    return released.then(() => decrypt.apply(this, args));
  };
}

describe('passwords at rest', () => {
  test('a saved password is sealed in storage and opened again after a restart, even for an immediate launch', async (t) => {
    t.after(() => harness.closeContexts());
    const secret = 'S3cr3t-密码';
    const { page, context } = await harness.openPage({ storage: { selected_partition_id: 's1' } });
    await addAccount(page, 'hero', secret);
    await addAccount(page, 'twin', secret);
    await eventually(async () => assert.equal((await storedRecords(page)).length, 2));
    const raw = await page.evaluate(() => localStorage.getItem('accounts'));
    assert.ok(!raw.includes(secret) && !raw.includes('S3cr3t'), raw);
    const [first, second] = await storedRecords(page);
    assert.match(first.password, SEALED);
    assert.notEqual(first.password, second.password, 'each sealing has its own nonce');

    // The key lives in IndexedDB and cannot be read out by the page.
    const key = await page.evaluate(async () => {
      const db = await new Promise((resolve, reject) => {
        const request = indexedDB.open('launcher-secrets');
        request.onsuccess = () => resolve(request.result);
        request.onerror = () => reject(request.error);
      });
      const stored = await new Promise((resolve) => {
        const request = db.transaction('keys').objectStore('keys').getAll();
        request.onsuccess = () => resolve(request.result);
      });
      const exported = await crypto.subtle.exportKey('raw', stored[0]).then(() => 'exported', (error) => error.name);
      return { count: stored.length, type: stored[0].constructor.name, extractable: stored[0].extractable, exported };
    });
    assert.deepEqual(key, { count: 1, type: 'CryptoKey', extractable: false, exported: 'InvalidAccessError' });

    await page.close();
    await context.addInitScript(holdDecryption);
    const { page: again, bridge } = await harness.openPage({ context });
    await expectText(again, '#partition-btn-name', '青龙区');
    await again.click('#launch-btn');
    assert.equal(await again.textContent('#status-text'), '正在启动 青龙区...');
    assert.deepEqual(await bridge.allCalls().then((ops) => ops.filter((op) => op.startsWith('Launch'))), []);
    await again.evaluate(() => window.releaseDecryption());
    await expectText(again, '#status-text', '青龙区 已启动');
    assert.deepEqual(await bridge.calls('LaunchGameWithAutoLogin'), [['s1', 'twin', secret]]);

    // The edit form shows the opened password, not the sealed text.
    await again.click('#account-btn');
    await again.hover('#account-grid .acct-card >> nth=0');
    await again.click('#account-grid .acct-card >> nth=0 >> .acct-mini[data-act="edit"]');
    await eventually(async () => assert.equal(await again.inputValue('#acct-password'), secret));
  });

  test('a record stored in clear by an older page is used at launch and sealed right away', async (t) => {
    t.after(() => harness.closeContexts());
    const legacy = [
      { id: 'old1', name: '旧号', account: 'veteran', password: 'plain-old' },
      { id: 'old2', name: '', account: 'nopass', password: '' },
    ];
    const { page, bridge } = await harness.openPage({
      storage: { selected_partition_id: 's1', selected_account_id: 'old1', accounts: JSON.stringify(legacy) },
    });
    await eventually(async () => assert.match((await storedRecords(page))[0].password, SEALED));
    const records = await storedRecords(page);
    assert.deepEqual(records.map(({ id, name, account }) => ({ id, name, account })),
      legacy.map(({ id, name, account }) => ({ id, name, account })));
    assert.equal(records[1].password, '', 'an empty password has nothing to hide');
    assert.ok(!(await page.evaluate(() => localStorage.getItem('accounts'))).includes('plain-old'));
    const { auto } = await launchAndCollectCalls(page, bridge);
    assert.deepEqual(auto, [['s1', 'veteran', 'plain-old']]);
  });

  const unreadable = [
    { name: 'copied from another profile', copied: true },
    { name: 'altered', value: 'enc:v1:QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=' },
    { name: 'not base64', value: 'enc:v1:***' },
  ];
  for (const { name, copied, value } of unreadable) {
    test(`a sealed password that cannot be opened (${name}) launches without login and is kept as stored`, async (t) => {
      t.after(() => harness.closeContexts());
      let sealed = value;
      if (copied) {
        const { page: elsewhere } = await harness.openPage();
        await addAccount(elsewhere, 'traveller', 'far-away');
        await eventually(async () => assert.equal((await storedRecords(elsewhere)).length, 1));
        sealed = (await storedRecords(elsewhere))[0].password;
      }
      const { page, bridge, errors } = await harness.openPage({
        storage: {
          selected_partition_id: 's1',
          selected_account_id: 'moved',
          accounts: JSON.stringify([{ id: 'moved', name: '', account: 'traveller', password: sealed }]),
        },
      });
      const { auto, plain } = await launchAndCollectCalls(page, bridge);
      assert.deepEqual([auto.length, plain.length], [0, 1]);

      await page.click('#account-btn');
      await page.hover('#account-grid .acct-card');
      await page.click('#account-grid .acct-mini[data-act="edit"]');
      await eventually(async () => assert.equal(await page.inputValue('#acct-account'), 'traveller'));
      assert.equal(await page.inputValue('#acct-password'), '', 'the sealed text is never shown as a password');
      await page.click('#acct-form .dlg-ghost');
      await page.click('#account-overlay .dialog-close');

      // Saving another account rewrites the list but leaves the unreadable value untouched.
      await addAccount(page, 'second', 'pw2');
      await eventually(async () => assert.equal((await storedRecords(page)).length, 2));
      assert.equal((await storedRecords(page))[0].password, sealed);
      assert.deepEqual(errors, []);
    });
  }
});
