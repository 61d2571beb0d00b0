// The partition button and the partition overlay; the confirmed choice is remembered across runs.
import { state } from './state.js';
import { errorText } from './status.js';
import { textOf } from './values.js';

const SELECTED_PARTITION_KEY = 'selected_partition_id';

const byId = (id) => document.getElementById(id);

export function loadSelectedPartitionId() {
  state.selectedPartitionId = localStorage.getItem(SELECTED_PARTITION_KEY) ?? '';
}

export function findSelectedPartition() {
  return state.partitionList.find((partition) => textOf(partition.id) === state.selectedPartitionId);
}

export function updatePartitionButton() {
  const partition = findSelectedPartition();
  byId('partition-btn-name').textContent = partition ? textOf(partition.name) : '选择分区';
}

function partitionCard(partition) {
  const id = textOf(partition.id);
  const card = document.createElement('div');
  card.className = id === state.pendingPartitionId ? 'grid-card selected' : 'grid-card';
  card.dataset.id = id;
  const name = document.createElement('div');
  name.textContent = textOf(partition.name);
  const version = document.createElement('div');
  version.className = 'sub';
  version.textContent = `版本：${textOf(partition.ver) || '未知'}`;
  card.append(name, version);
  card.addEventListener('click', () => {
    state.pendingPartitionId = id;
    renderPartitionGrid();
    byId('partition-confirm').disabled = false;
  });
  return card;
}

function renderPartitionGrid() {
  byId('partition-grid').replaceChildren(...state.partitionList.map(partitionCard));
  // A remembered partition that is gone still counts as marked, so it can be confirmed again.
  byId('partition-confirm').disabled = state.pendingPartitionId === '';
}

export function openPartitionModal() {
  state.pendingPartitionId = state.selectedPartitionId;
  const status = byId('partition-modal-status');
  status.textContent = '正在获取分区信息...';
  byId('partition-grid').replaceChildren();
  byId('partition-confirm').disabled = true;
  byId('partition-overlay').classList.add('show');
  window.App.GetPartitions().then((list) => {
    state.partitionList = Array.isArray(list) ? list : [];
    renderPartitionGrid();
    status.textContent = `共 ${state.partitionList.length} 个分区，请选择后点击「确定」`;
  }, (reason) => {
    status.textContent = `获取分区失败: ${errorText(reason)}`;
  });
}

export function closePartitionModal() {
  byId('partition-overlay').classList.remove('show');
}

export function confirmPartition() {
  if (state.pendingPartitionId === '') return;
  state.selectedPartitionId = state.pendingPartitionId;
  localStorage.setItem(SELECTED_PARTITION_KEY, state.selectedPartitionId);
  updatePartitionButton();
  closePartitionModal();
}
