import {
  hasBridge, notificationPermitted, requestAttention, requestNotificationPermission, sendNotification, setBadge,
} from '../bridge'
import { useStore, waitingCount, type State } from '../store'
import type { NotificationRecord } from '../types'
import { playTone } from './tones'
import { decide } from './watch'

// The permission for system notifications is requested at most once per page load; after a refusal
// later batches only ask whether it is permitted.
let permissionRequested = false

async function raise(notify: readonly NotificationRecord[], attention: boolean): Promise<void> {
  let permitted = await notificationPermitted()
  if (!permitted && !permissionRequested) {
    permissionRequested = true
    permitted = await requestNotificationPermission()
  }
  if (permitted) for (const n of notify) sendNotification(n.title, n.body)
  if (attention) requestAttention()
}

// Watches the store from the completed start-up load on: tones and system notifications for new
// notifications, and the window's badge with the number of waiting agents. Answers the function
// that stops watching. Every failure only silences the feature concerned.
export function watchNotifications(): () => void {
  let known: Set<string> | null = null
  let seen: readonly NotificationRecord[] | null = null
  let badge: number | undefined
  const check = (s: State) => {
    if (!s.loaded || s.error !== undefined) return
    if (s.notifications !== seen) {
      seen = s.notifications
      const d = decide({
        known,
        list: s.notifications,
        sounds: s.sounds,
        notifyWhenAway: s.notifyWhenAway,
        focused: document.hasFocus(),
        bridge: hasBridge(),
      })
      known = d.known
      if (d.tone) playTone(d.tone)
      if (d.system) raise(d.system.notify, d.system.attention).catch(() => {})
    }
    const waiting = waitingCount(s.panes)
    if (waiting !== badge) {
      badge = waiting
      if (hasBridge()) setBadge(waiting > 0 ? waiting : null)
    }
  }
  check(useStore.getState())
  return useStore.subscribe(check)
}
