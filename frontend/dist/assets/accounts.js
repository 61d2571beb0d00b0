// Saved game accounts: the list in local storage, the account overlay with its cards and form,
// and the account that a launch logs in with.
import { isSealed, openSealedPassword, sealPassword } from './password_vault.js';
import { textOf } from './values.js';

const ACCOUNTS_KEY = 'accounts';
const SELECTED_ACCOUNT_KEY = 'selected_account_id';

const PENCIL_ICON = '<svg width="13" height="13" viewBox="0 0 16 16" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="M11 2.5l2.5 2.5L5.5 13H3v-2.5z"/><path d="M9.5 4l2.5 2.5"/></svg>';
const BIN_ICON = '<svg width="13" height="13" viewBox="0 0 16 16" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="M2.5 4h11M6 4V2.5h4V4M4 4l.7 9.5h6.6L12 4M6.7 6.5v4.5M9.3 6.5v4.5"/></svg>';

const byId = (id) => document.getElementById(id);

let accountList = [];
let selectedAccountId = '';
let editingAccountId = '';

// Records whose stored password is sealed and not (or not yet) opened. Their password field keeps
// the sealed text, which is written back unchanged and never used as a password.
const unopened = new WeakSet();
let passwordsOpened = Promise.resolve();
let storing = Promise.resolve();

function passwordOf(record) {
  return unopened.has(record) ? '' : textOf(record.password);
}

function setPassword(record, password) {
  record.password = password;
  unopened.delete(record);
}

function labelOf(record) {
  const name = textOf(record.name);
  return name.trim() !== '' ? name : textOf(record.account);
}

function findAccount(id) {
  return accountList.find((record) => textOf(record.id) === id);
}

function escapeHtml(text) {
  return text
    .replaceAll('&', '&amp;')
    .replaceAll('<', '&lt;')
    .replaceAll('>', '&gt;')
    .replaceAll('"', '&quot;')
    .replaceAll("'", '&#39;');
}

function parseAccounts(text) {
  if (text === null) return [];
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    return [];
  }
  if (!Array.isArray(value)) return [];
  // Elements that are not records cannot be shown or used; the next save drops them.
  return value.filter((record) => record !== null && typeof record === 'object' && !Array.isArray(record));
}

export function loadAccounts() {
  accountList = parseAccounts(localStorage.getItem(ACCOUNTS_KEY));
  selectedAccountId = localStorage.getItem(SELECTED_ACCOUNT_KEY) ?? '';
  for (const record of accountList) {
    if (isSealed(record.password)) unopened.add(record);
  }
  passwordsOpened = openStoredPasswords();
}

async function openStoredPasswords() {
  const clearAtRest = accountList.some((record) => !unopened.has(record) && passwordOf(record) !== '');
  const sealedRecords = accountList.filter((record) => unopened.has(record));
  // The form waits for this before it shows a password, so no edit can come in between.
  await Promise.all(sealedRecords.map(async (record) => {
    try {
      setPassword(record, await openSealedPassword(record.password));
    } catch {
      // Sealed under a key this profile does not have: kept as stored, the launch goes without login.
    }
  }));
  // Passwords left in clear by an older page are sealed now rather than at the next edit.
  if (clearAtRest) storeAccounts();
}

async function storedForm(record, keepAsStored) {
  const password = textOf(record.password);
  if (keepAsStored || password === '') return record;
  try {
    return { ...record, password: await sealPassword(password) };
  } catch {
    // Without a working key the password is not written at all, never in clear; it stays usable
    // until the page closes.
    return { ...record, password: '' };
  }
}

// Writes run one after another, each with the list as it was when asked, so the last change wins.
function storeAccounts() {
  const snapshot = accountList.map((record) => ({ record: { ...record }, keepAsStored: unopened.has(record) }));
  storing = storing.catch(() => {}).then(async () => {
    const records = await Promise.all(snapshot.map(({ record, keepAsStored }) => storedForm(record, keepAsStored)));
    localStorage.setItem(ACCOUNTS_KEY, JSON.stringify(records));
  });
}

function storeSelectedAccountId() {
  localStorage.setItem(SELECTED_ACCOUNT_KEY, selectedAccountId);
}

function newAccountId() {
  const digits = Math.random().toString(36).split('.')[1] ?? '';
  return `a${digits.slice(0, 7)}${accountList.length}`;
}

export function selectedAccount() {
  if (selectedAccountId === '') return undefined;
  return findAccount(selectedAccountId);
}

// The login a launch hands over, or null when it goes without login.
export async function loginFor(record) {
  if (!record) return null;
  await passwordsOpened;
  const account = textOf(record.account);
  const password = passwordOf(record);
  return account !== '' && password !== '' ? { account, password } : null;
}

function accountCardHtml(record) {
  const id = escapeHtml(textOf(record.id));
  const selected = selectedAccountId !== '' && textOf(record.id) === selectedAccountId ? ' selected' : '';
  return `<div class="grid-card acct-card${selected}" data-id="${id}">`
    + '<div class="acct-actions">'
    + `<button class="acct-mini" type="button" title="编辑" data-act="edit" data-id="${id}">${PENCIL_ICON}</button>`
    + `<button class="acct-mini" type="button" title="删除" data-act="del" data-id="${id}">${BIN_ICON}</button>`
    + '</div>'
    + `<div>${escapeHtml(labelOf(record))}</div>`
    + `<div class="sub">${escapeHtml(textOf(record.account))}</div>`
    + '</div>';
}

function renderAccountGrid() {
  byId('acct-empty').hidden = accountList.length !== 0;
  byId('account-grid').innerHTML = accountList.map(accountCardHtml).join('');
}

function toggleChosenAccount(id) {
  selectedAccountId = selectedAccountId === id ? '' : id;
  storeSelectedAccountId();
  renderAccountGrid();
}

export function installAccountGrid() {
  byId('account-grid').addEventListener('click', (event) => {
    const mini = event.target.closest('.acct-mini');
    if (mini) {
      if (mini.dataset.act === 'edit') openAcctForm(mini.dataset.id);
      else if (mini.dataset.act === 'del') deleteAccount(mini.dataset.id);
      return;
    }
    const card = event.target.closest('.acct-card');
    if (card) toggleChosenAccount(card.dataset.id);
  });
}

export function openAccountModal() {
  cancelAcctForm();
  renderAccountGrid();
  byId('account-overlay').classList.add('show');
}

export function closeAccountModal() {
  byId('account-overlay').classList.remove('show');
}

export async function openAcctForm(id) {
  const editing = typeof id === 'string' ? id : '';
  // A record's password is shown only once it has been opened.
  await passwordsOpened;
  editingAccountId = editing;
  const record = findAccount(editing);
  byId('acct-name').value = record ? textOf(record.name) : '';
  byId('acct-account').value = record ? textOf(record.account) : '';
  byId('acct-password').value = record ? passwordOf(record) : '';
  byId('acct-form').classList.remove('hidden');
  byId('acct-account').focus();
}

export function cancelAcctForm() {
  editingAccountId = '';
  byId('acct-form').classList.add('hidden');
  byId('acct-name').value = '';
  byId('acct-account').value = '';
  byId('acct-password').value = '';
}

export function saveAccount() {
  const name = byId('acct-name').value.trim();
  const account = byId('acct-account').value.trim();
  const password = byId('acct-password').value;
  if (account === '') {
    byId('acct-account').focus();
    return;
  }
  if (editingAccountId !== '') {
    const record = findAccount(editingAccountId);
    if (record) {
      record.name = name;
      record.account = account;
      setPassword(record, password);
    }
  } else {
    const record = { id: newAccountId(), name, account, password };
    accountList.push(record);
    selectedAccountId = record.id;
    storeSelectedAccountId();
  }
  storeAccounts();
  cancelAcctForm();
  renderAccountGrid();
}

export function deleteAccount(id) {
  const record = findAccount(id);
  if (!record) return;
  if (!window.confirm(`确定删除账号「${labelOf(record)}」吗？`)) return;
  accountList = accountList.filter((other) => textOf(other.id) !== id);
  if (selectedAccountId === id) {
    selectedAccountId = '';
    storeSelectedAccountId();
  }
  storeAccounts();
  renderAccountGrid();
}
