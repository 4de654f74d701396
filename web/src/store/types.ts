import type { StoreApi } from 'zustand'
import type { State } from '.'

export type SetState = StoreApi<State>['setState']
export type GetState = () => State
