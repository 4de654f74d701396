export { ThreadView } from './ThreadView'
