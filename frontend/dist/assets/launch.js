// Launching the game, downloading the full client, the client-missing prompt and the repair.
import { loginFor, selectedAccount } from './accounts.js';
import { findSelectedPartition, openPartitionModal } from './partitions.js';
import { MAX_GAMES, state } from './state.js';
import { errorText, hideProgress, setStatus } from './status.js';
import { numberOr, textOf } from './values.js';

export const GAME_FILES_INCOMPLETE = '游戏文件不完整：请检查 package\\objects1.pkg 至 objects5.pkg';

const byId = (id) => document.getElementById(id);

export function refreshButtons() {
  const busy = state.launchBlocked || state.launching || state.clientDownloading;
  const limitReached = state.runningCount >= MAX_GAMES;
  byId('client-download-btn').disabled = busy;
  byId('launch-btn').disabled = !state.gameReady || busy || limitReached;
  let label = '启动';
  if (limitReached) label = '已达上限';
  else if (state.launching) label = '启动中';
  else if (state.runningCount > 0) label = `启动 (${state.runningCount}/${MAX_GAMES})`;
  byId('launch-btn').querySelector('.launch-label').textContent = label;
}

async function refreshRunningCount() {
  try {
    state.runningCount = numberOr(await window.App.GetRunningGameCount(), 0);
  } catch {
    // the count stays as last reported
  }
}

export async function launchGame() {
  if (!state.gameReady) {
    setStatus(GAME_FILES_INCOMPLETE);
    return;
  }
  if (state.launchBlocked || state.launching) return;
  if (state.runningCount >= MAX_GAMES) {
    setStatus(`最多同时开启 ${MAX_GAMES} 个游戏窗口`);
    return;
  }
  const partition = findSelectedPartition();
  if (!partition) {
    openPartitionModal();
    return;
  }
  const account = selectedAccount();
  const name = textOf(partition.name);
  state.launching = true;
  refreshButtons();
  setStatus(`正在启动 ${name}...`);
  try {
    const login = await loginFor(account);
    if (login) await window.App.LaunchGameWithAutoLogin(textOf(partition.id), login.account, login.password);
    else await window.App.LaunchPartition(partition);
    setStatus(`${name} 已启动`);
    hideProgress();
  } catch (reason) {
    // The progress area keeps its last state, so the player sees where the update stopped.
    setStatus(`启动失败: ${errorText(reason)}`);
  }
  state.launching = false;
  await refreshRunningCount();
  refreshButtons();
}

export async function downloadClient() {
  if (state.launchBlocked || state.launching || state.clientDownloading) return;
  state.clientDownloading = true;
  refreshButtons();
  setStatus('正在读取远程客户端配置...');
  try {
    const version = textOf(await window.App.DownloadClient());
    state.gameReady = (await window.App.IsGameReady()) === true;
    setStatus(state.gameReady ? `客户端下载完成，版本：${version}` : '客户端已解压，但基础游戏文件仍不完整');
    hideProgress();
  } catch (reason) {
    setStatus(`客户端下载失败: ${errorText(reason)}`);
  }
  state.clientDownloading = false;
  refreshButtons();
}

export function openClientMissingPrompt() {
  byId('client-missing-overlay').classList.add('show');
}

export function closeClientMissingPrompt() {
  byId('client-missing-overlay').classList.remove('show');
}

export function downloadClientFromPrompt() {
  closeClientMissingPrompt();
  downloadClient();
}

export function repairUpdate() {
  if (!window.confirm('修复更新将清除本地版本缓存并重启启动器，是否继续？')) return;
  // The launcher restarts itself; there is no answer to wait for.
  window.App.RepairUpdate().catch(() => {});
}
