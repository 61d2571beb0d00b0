// What the page knows of the launcher, held for the page's life.

export const MAX_GAMES = 5;

export const state = {
  partitionList: [],
  gameReady: false,
  clientDownloading: false,
  runningCount: 0,
  launchBlocked: false, // while the launcher replaces itself
  launching: false,
  selectedPartitionId: '',
  pendingPartitionId: '', // marked in the open partition overlay, not yet confirmed
};
