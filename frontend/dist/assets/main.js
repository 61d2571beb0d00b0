// Start-up of the launcher page: reads what is remembered, asks the launcher for its state,
// follows its events and publishes the functions that the markup's handlers call.
import {
  closeAccountModal, deleteAccount, installAccountGrid, loadAccounts, openAccountModal, openAcctForm,
  cancelAcctForm, saveAccount,
} from './accounts.js';
import { gearAction, installGearMenuClosing, loadEmbeddedFrame, toggleGearMenu, windowClose, windowMax, windowMin } from './chrome.js';
import {
  GAME_FILES_INCOMPLETE, closeClientMissingPrompt, downloadClient, downloadClientFromPrompt, launchGame,
  openClientMissingPrompt, refreshButtons, repairUpdate,
} from './launch.js';
import {
  closePartitionModal, confirmPartition, loadSelectedPartitionId, openPartitionModal, updatePartitionButton,
} from './partitions.js';
import { state } from './state.js';
import { percentText, setStatus, setVersionLine, showProgress } from './status.js';
import { numberOr, textOf } from './values.js';

Object.assign(window, {
  windowMin, windowMax, windowClose, toggleGearMenu, gearAction,
  repairUpdate, downloadClient, launchGame,
  openPartitionModal, closePartitionModal, confirmPartition,
  openClientMissingPrompt, closeClientMissingPrompt, downloadClientFromPrompt,
  openAccountModal, closeAccountModal, openAcctForm, cancelAcctForm, saveAccount, deleteAccount,
});

const app = window.App;
const ignore = () => {};

loadSelectedPartitionId();
loadAccounts();
installGearMenuClosing();
installAccountGrid();

// The calls go out together; each answer is handled when it comes.
app.GetConfig().then(loadEmbeddedFrame, ignore);

app.GetVersion().then((version) => {
  if (typeof version === 'string' && version !== '') setVersionLine(`启动器版本：${version}`);
}, ignore);

Promise.all([app.GetGameDir(), app.IsGameReady()]).then(([gameDir, ready]) => {
  state.gameReady = ready === true;
  setStatus(state.gameReady ? `游戏目录：${textOf(gameDir)}` : GAME_FILES_INCOMPLETE);
  if (!state.gameReady) openClientMissingPrompt();
  refreshButtons();
}, () => {
  state.gameReady = false;
  setStatus('无法检测游戏文件完整性');
  refreshButtons();
});

updatePartitionButton();
refreshButtons();

app.GetRunningGameCount().then((count) => {
  state.runningCount = numberOr(count, 0);
  refreshButtons();
}, ignore);

app.GetPartitions().then((list) => {
  state.partitionList = Array.isArray(list) ? list : [];
  updatePartitionButton();
}, ignore);

const events = window.AppEvents;

events.on('status', (text) => setStatus(textOf(text)));

events.on('version', (text) => setVersionLine(textOf(text)));

events.on('launchEnabled', (enabled) => {
  state.launchBlocked = !enabled;
  refreshButtons();
});

events.on('launcherUpdateProgress', (progress) => {
  const percent = numberOr(progress?.percent, 0);
  showProgress(percent, textOf(progress?.speed));
  setStatus(`正在更新启动器... ${percentText(percent)}`);
});

events.on('partitionProgress', (progress) => {
  const speed = textOf(progress?.speed);
  showProgress(numberOr(progress?.percent, 0), speed);
  setStatus(speed === '' ? textOf(progress?.status) : `${textOf(progress?.status)}  ${speed}`);
});

events.on('clientDownloadProgress', (progress) => {
  showProgress(numberOr(progress?.percent, 0), textOf(progress?.speed));
  const status = textOf(progress?.status);
  if (status !== '') setStatus(status);
});

events.on('runningGames', (count) => {
  state.runningCount = numberOr(count, 0);
  refreshButtons();
});
