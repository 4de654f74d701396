import { toastError } from '../../store'

// Runs one git action of the Changes tab: a failure is toasted with its message (tone "error"),
// and the git status is refreshed in every case. Resolves to whether the action succeeded.
export async function runGitAction(action: () => Promise<unknown>, refresh: () => void): Promise<boolean> {
  try {
    await action()
    return true
  } catch (e) {
    toastError(e)
    return false
  } finally {
    refresh()
  }
}
