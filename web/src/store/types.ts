import type { StoreApi } from 'zustand'
import type { State } from '.'
import { errorText } from '../errors'

export type SetState = StoreApi<State>['setState']
export type GetState = () => State

// A catch handler that shows the failure as an error toast.
export function failureToast(get: GetState): (e: unknown) => void {
  return (e) => get().toast(errorText(e), 'error')
}
