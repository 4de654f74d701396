export { NotificationsList } from './NotificationsList'
export { watchNotifications } from './watcher'
export { TONES, playTone } from './tones'
export { decide, SYSTEM_NOTIFICATIONS_PER_CHANGE, type WatchDecision, type WatchInput } from './watch'
