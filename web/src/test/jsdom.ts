// What jsdom lacks and the page calls: the list dialogs scroll their active row into view.
Element.prototype.scrollIntoView = () => {}
