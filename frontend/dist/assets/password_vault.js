// Keeps saved passwords out of local storage in clear. A password is sealed with AES-GCM under a
// non-extractable key: the launcher shell's (window.AppVault), else one generated once per browser
// profile and kept in IndexedDB. The page can use the key but never read its bytes, and a copy of
// the local-storage files alone does not open the passwords. A sealed value is told from a clear
// one (stored by older pages) by its prefix.

const SEALED_PREFIX = 'enc:v1:';
const IV_BYTES = 12;
const KEY_DATABASE = 'launcher-secrets';
const KEY_STORE = 'keys';
const KEY_NAME = 'account-password-key';

let keyPromise = null;

export function isSealed(value) {
  return typeof value === 'string' && value.startsWith(SEALED_PREFIX);
}

function requestResult(request) {
  return new Promise((resolve, reject) => {
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
}

function openKeyDatabase() {
  const request = indexedDB.open(KEY_DATABASE, 1);
  request.onupgradeneeded = () => request.result.createObjectStore(KEY_STORE);
  return requestResult(request);
}

function readStoredKey(db) {
  return requestResult(db.transaction(KEY_STORE, 'readonly').objectStore(KEY_STORE).get(KEY_NAME));
}

// Several launcher windows may start at once: the look-up and the insert share one read-write
// transaction, so every window ends up with the key that was stored first.
function storeKeyUnlessPresent(db, freshKey) {
  return new Promise((resolve, reject) => {
    const transaction = db.transaction(KEY_STORE, 'readwrite');
    const store = transaction.objectStore(KEY_STORE);
    let chosen = freshKey;
    const lookup = store.get(KEY_NAME);
    lookup.onsuccess = () => {
      if (lookup.result) chosen = lookup.result;
      else store.put(freshKey, KEY_NAME);
    };
    transaction.oncomplete = () => resolve(chosen);
    transaction.onerror = () => reject(transaction.error);
    transaction.onabort = () => reject(transaction.error);
  });
}

async function loadOrCreateKey() {
  const db = await openKeyDatabase();
  try {
    const stored = await readStoredKey(db);
    if (stored) return stored;
    const freshKey = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
    return await storeKeyUnlessPresent(db, freshKey);
  } finally {
    db.close();
  }
}

// The launcher's shell hands the page a key of its own that survives restarts (the page's
// origin, and with it IndexedDB, is new at every start); a plain browser keeps one in IndexedDB.
function vaultKey() {
  const shellVault = window.AppVault;
  const source = shellVault && typeof shellVault.passwordKey === 'function' ? () => shellVault.passwordKey() : loadOrCreateKey;
  keyPromise ??= source().catch((error) => {
    keyPromise = null; // let a later call try again
    throw error;
  });
  return keyPromise;
}

function toBase64(bytes) {
  let binary = '';
  for (const byte of bytes) binary += String.fromCharCode(byte);
  return btoa(binary);
}

function fromBase64(text) {
  return Uint8Array.from(atob(text), (char) => char.charCodeAt(0));
}

export async function sealPassword(password) {
  const key = await vaultKey();
  const iv = crypto.getRandomValues(new Uint8Array(IV_BYTES));
  const cipher = await crypto.subtle.encrypt({ name: 'AES-GCM', iv }, key, new TextEncoder().encode(password));
  const packed = new Uint8Array(IV_BYTES + cipher.byteLength);
  packed.set(iv);
  packed.set(new Uint8Array(cipher), IV_BYTES);
  return SEALED_PREFIX + toBase64(packed);
}

// Rejects when the value was sealed under another profile's key or was altered.
export async function openSealedPassword(sealed) {
  const packed = fromBase64(sealed.slice(SEALED_PREFIX.length));
  if (packed.length <= IV_BYTES) throw new Error('sealed password too short');
  const key = await vaultKey();
  const plain = await crypto.subtle.decrypt(
    { name: 'AES-GCM', iv: packed.subarray(0, IV_BYTES) }, key, packed.subarray(IV_BYTES));
  return new TextDecoder().decode(plain);
}
