// What jsdom lacks and the page calls: the list dialogs scroll their active row into view.
Element.prototype.scrollIntoView = () => {}
// jsdom lays nothing out, so no size ever changes: an observer that is never called.
globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
}
