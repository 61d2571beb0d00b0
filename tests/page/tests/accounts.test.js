// Saved accounts: the overlay, the form, the choice and its use at launch.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { eventually, hasClass, launchAndCollectCalls, PARTITIONS, startHarness } from '../support/harness.js';

let harness;
before(async () => { harness = await startHarness(); });
after(async () => { await harness.close(); });

async function accountCards(page) {
  return page.locator('#account-grid .acct-card').evaluateAll((all) => all.map((card) => ({
    id: card.dataset.id,
    label: card.children[1].textContent,
    sub: card.querySelector('.sub').textContent,
    selected: card.classList.contains('selected'),
  })));
}

async function addAccount(page, { name = '', account, password }) {
  await page.click('#account-overlay .dialog-foot .dlg-primary');
  await page.fill('#acct-name', name);
  await page.fill('#acct-account', account);
  await page.fill('#acct-password', password);
  await page.click('#acct-form .dlg-primary');
}

// The stored list with passwords left out: how they are kept is the vault's business.
async function storedAccounts(page) {
  return page.evaluate(() => JSON.parse(localStorage.getItem('accounts') ?? 'null')
    ?.map(({ password, ...rest }) => ({ ...rest, hasPassword: password !== '' })));
}

const READY = { storage: { selected_partition_id: 's1' } };

describe('account overlay', () => {
  test('a new account is chosen at once, stored, and used for automatic login', async (t) => {
    t.after(() => harness.closeContexts());
    const { page, bridge } = await harness.openPage(READY);
    await page.click('#account-btn');
    assert.ok(await hasClass(page, '#account-overlay', 'show'));
    assert.equal(await page.locator('#acct-empty').isVisible(), true);
    assert.equal(await hasClass(page, '#acct-form', 'hidden'), true);

    await page.click('#account-overlay .dialog-foot .dlg-primary');
    assert.equal(await hasClass(page, '#acct-form', 'hidden'), false);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'acct-account');
    await page.fill('#acct-name', '  大号 ');
    await page.fill('#acct-account', ' hero01 ');
    await page.fill('#acct-password', ' pass word ');
    await page.click('#acct-form .dlg-primary');

    assert.equal(await hasClass(page, '#acct-form', 'hidden'), true);
    assert.equal(await page.inputValue('#acct-password'), '');
    assert.equal(await page.locator('#acct-empty').isVisible(), false);
    const [card] = await accountCards(page);
    assert.match(card.id, /^a[0-9a-z]{0,7}0$/);
    assert.deepEqual(card, { id: card.id, label: '大号', sub: 'hero01', selected: true });
    assert.equal(await page.evaluate(() => localStorage.getItem('selected_account_id')), card.id);
    await eventually(async () => assert.deepEqual(await storedAccounts(page),
      [{ id: card.id, name: '大号', account: 'hero01', hasPassword: true }]));

    await page.click('#account-overlay .dialog-foot .dlg-ghost');
    assert.equal(await hasClass(page, '#account-overlay', 'show'), false);
    const { auto, plain } = await launchAndCollectCalls(page, bridge);
    assert.deepEqual(auto, [['s1', 'hero01', ' pass word ']]);
    assert.deepEqual(plain, []);
  });

  test('clicking the chosen card unchooses it, and the launch goes without login', async (t) => {
    t.after(() => harness.closeContexts());
    const { page, bridge } = await harness.openPage(READY);
    await page.click('#account-btn');
    await addAccount(page, { account: 'one', password: 'p1' });
    await addAccount(page, { account: 'two', password: 'p2' });
    const [first, second] = await accountCards(page);
    assert.match(second.id, /1$/, 'the id ends with the number of records before it');
    assert.deepEqual([first.selected, second.selected], [false, true]);

    await page.click('#account-grid .acct-card >> nth=0');
    assert.deepEqual((await accountCards(page)).map((card) => card.selected), [true, false]);
    await page.click('#account-grid .acct-card >> nth=0');
    assert.deepEqual((await accountCards(page)).map((card) => card.selected), [false, false]);
    assert.equal(await page.evaluate(() => localStorage.getItem('selected_account_id')), '');

    await page.click('#account-overlay .dialog-close');
    const { auto, plain } = await launchAndCollectCalls(page, bridge);
    assert.deepEqual(auto, []);
    assert.deepEqual(plain, [[PARTITIONS[0]]]);
  });

  test('an account with an empty password is kept and chosen but launches without login', async (t) => {
    t.after(() => harness.closeContexts());
    const { page, bridge } = await harness.openPage(READY);
    await page.click('#account-btn');
    await addAccount(page, { name: '   ', account: 'nopass', password: '' });
    assert.deepEqual((await accountCards(page)).map(({ label, sub, selected }) => ({ label, sub, selected })),
      [{ label: 'nopass', sub: 'nopass', selected: true }], 'a blank name shows the login name twice');
    await eventually(async () => assert.deepEqual((await storedAccounts(page)).map(({ name, hasPassword }) => ({ name, hasPassword })),
      [{ name: '', hasPassword: false }]));
    await page.click('#account-overlay .dialog-close');
    const { auto, plain } = await launchAndCollectCalls(page, bridge);
    assert.deepEqual(auto, []);
    assert.deepEqual(plain, [[PARTITIONS[0]]]);
  });

  test('a chosen id that matches no record means no choice', async (t) => {
    t.after(() => harness.closeContexts());
    const { page, bridge } = await harness.openPage({
      storage: {
        selected_partition_id: 's1',
        selected_account_id: 'missing',
        accounts: JSON.stringify([{ id: 'k1', name: '', account: 'legacy', password: 'pw' }]),
      },
    });
    await page.click('#account-btn');
    assert.deepEqual((await accountCards(page)).map((card) => card.selected), [false]);
    await page.click('#account-overlay .dialog-close');
    const { auto, plain } = await launchAndCollectCalls(page, bridge);
    assert.deepEqual([auto.length, plain.length], [0, 1]);
  });

  test('labels and login names with markup characters show literally', async (t) => {
    t.after(() => harness.closeContexts());
    const { page } = await harness.openPage();
    await page.click('#account-btn');
    const name = `<img src=x onerror="window.__injected=1">'&"`;
    const account = '<b>a&amp;b</b>';
    await addAccount(page, { name, account, password: 'x' });
    const [card] = await accountCards(page);
    assert.equal(card.label, name);
    assert.equal(card.sub, account);
    assert.equal(await page.locator('#account-grid img, #account-grid b').count(), 0);
    assert.equal(await page.evaluate(() => window.__injected), undefined);

    // The card's buttons carry the id for the edit form and the deletion.
    await page.hover('#account-grid .acct-card');
    await page.click('#account-grid .acct-mini[data-act="edit"]');
    assert.equal(await page.inputValue('#acct-name'), name);
    assert.equal(await page.inputValue('#acct-account'), account);
  });

  test('saving without a login name only moves the focus', async (t) => {
    t.after(() => harness.closeContexts());
    const { page } = await harness.openPage();
    await page.click('#account-btn');
    await page.click('#account-overlay .dialog-foot .dlg-primary');
    await page.fill('#acct-name', '小号');
    await page.fill('#acct-account', '   ');
    await page.fill('#acct-password', 'secret');
    await page.focus('#acct-password');
    await page.click('#acct-form .dlg-primary');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'acct-account');
    assert.equal(await hasClass(page, '#acct-form', 'hidden'), false);
    assert.equal(await page.inputValue('#acct-name'), '小号');
    assert.equal(await page.locator('#account-grid .acct-card').count(), 0);
    assert.equal(await page.evaluate(() => localStorage.getItem('accounts')), null);
  });
});

describe('editing and deleting', () => {
  const TWINS = [
    { id: 'dup', name: '第一', account: 'first', password: 'p1' },
    { id: 'keep', name: '', account: 'other', password: 'p2' },
    { id: 'dup', name: '第二', account: 'second', password: 'p3' },
  ];
  const seeded = (selected) => ({
    storage: { selected_partition_id: 's1', selected_account_id: selected, accounts: JSON.stringify(TWINS) },
  });

  test('editing changes the first record with the id and keeps the choice; cancel discards', async (t) => {
    t.after(() => harness.closeContexts());
    const { page, bridge } = await harness.openPage(seeded('keep'));
    await page.click('#account-btn');
    await page.hover('#account-grid .acct-card >> nth=0');
    await page.click('#account-grid .acct-card >> nth=0 >> .acct-mini[data-act="edit"]');
    assert.deepEqual([await page.inputValue('#acct-name'), await page.inputValue('#acct-account'), await page.inputValue('#acct-password')],
      ['第一', 'first', 'p1']);
    assert.deepEqual((await accountCards(page)).map((card) => card.selected), [false, true, false], 'edit does not choose');

    await page.fill('#acct-account', 'typed-but-cancelled');
    await page.click('#acct-form .dlg-ghost');
    assert.equal(await hasClass(page, '#acct-form', 'hidden'), true);
    assert.equal(await page.inputValue('#acct-account'), '');
    assert.deepEqual((await accountCards(page)).map((card) => card.sub), ['first', 'other', 'second']);

    await page.hover('#account-grid .acct-card >> nth=0');
    await page.click('#account-grid .acct-card >> nth=0 >> .acct-mini[data-act="edit"]');
    await page.fill('#acct-name', ' 改名 ');
    await page.fill('#acct-account', 'renamed');
    await page.fill('#acct-password', 'new pass');
    await page.click('#acct-form .dlg-primary');
    assert.deepEqual((await accountCards(page)).map(({ id, label, sub, selected }) => [id, label, sub, selected]), [
      ['dup', '改名', 'renamed', false],
      ['keep', 'other', 'other', true],
      ['dup', '第二', 'second', false],
    ]);
    assert.equal(await page.evaluate(() => localStorage.getItem('selected_account_id')), 'keep');

    // The edited password is the one used once that record is chosen.
    await page.click('#account-grid .acct-card >> nth=0');
    await page.click('#account-overlay .dialog-close');
    const { auto } = await launchAndCollectCalls(page, bridge);
    assert.deepEqual(auto, [['s1', 'renamed', 'new pass']]);
  });

  test('deletion asks first; declining changes nothing', async (t) => {
    t.after(() => harness.closeContexts());
    const { page } = await harness.openPage(seeded('dup'));
    await page.click('#account-btn');
    const storedBefore = await page.evaluate(() => localStorage.getItem('accounts'));
    const messages = [];
    page.once('dialog', (dialog) => { messages.push(dialog.message()); dialog.dismiss(); });
    await page.hover('#account-grid .acct-card >> nth=1');
    await page.click('#account-grid .acct-card >> nth=1 >> .acct-mini[data-act="del"]');
    assert.deepEqual(messages, ['确定删除账号「other」吗？']);
    assert.equal((await accountCards(page)).length, 3);
    assert.deepEqual((await accountCards(page)).map((card) => card.selected), [true, false, true],
      'a click on a small button does not reach the card');
    assert.equal(await page.evaluate(() => localStorage.getItem('accounts')), storedBefore);
    assert.equal(await page.evaluate(() => localStorage.getItem('selected_account_id')), 'dup');
  });

  const deletions = [
    { name: 'deleting another account keeps the choice', chosen: 'dup', remove: 1, left: ['dup', 'dup'], after: 'dup' },
    { name: 'deleting the chosen account removes every record with its id and the choice', chosen: 'dup', remove: 0, left: ['keep'], after: '' },
  ];
  for (const { name, chosen, remove, left, after: chosenAfter } of deletions) {
    test(name, async (t) => {
      t.after(() => harness.closeContexts());
      const { page } = await harness.openPage(seeded(chosen));
      await page.click('#account-btn');
      page.once('dialog', (dialog) => dialog.accept());
      await page.hover(`#account-grid .acct-card >> nth=${remove}`);
      await page.click(`#account-grid .acct-card >> nth=${remove} >> .acct-mini[data-act="del"]`);
      await eventually(async () => assert.deepEqual((await accountCards(page)).map((card) => card.id), left));
      assert.equal(await page.evaluate(() => localStorage.getItem('selected_account_id')), chosenAfter);
      await eventually(async () => assert.deepEqual((await storedAccounts(page)).map((record) => record.id), left));
    });
  }
});

describe('stored list', () => {
  const malformed = [
    { name: 'not JSON', value: '{oops' },
    { name: 'not an array', value: '{"id":"a1"}' },
  ];
  for (const { name, value } of malformed) {
    test(`an unreadable list (${name}) reads as empty and is replaced by the next save`, async (t) => {
      t.after(() => harness.closeContexts());
      const { page, errors } = await harness.openPage({ storage: { accounts: value } });
      await page.click('#account-btn');
      assert.equal(await page.locator('#acct-empty').isVisible(), true);
      assert.equal(await page.locator('#account-grid .acct-card').count(), 0);
      await addAccount(page, { account: 'fresh', password: '' });
      await eventually(async () => assert.deepEqual((await storedAccounts(page)).map((record) => record.account), ['fresh']));
      assert.deepEqual(errors, []);
    });
  }

  test('records with odd fields are shown; entries that are no records are skipped', async (t) => {
    t.after(() => harness.closeContexts());
    const { page, errors } = await harness.openPage({
      storage: { accounts: JSON.stringify([null, 7, { id: 'n1', account: 12345 }, { id: 'n2', name: 'only name' }]) },
    });
    await page.click('#account-btn');
    assert.deepEqual((await accountCards(page)).map(({ id, label, sub }) => [id, label, sub]),
      [['n1', '12345', '12345'], ['n2', 'only name', '']]);
    assert.deepEqual(errors, []);
  });
});
