// The shell's page script, injected at document start into the top frame of the page's own
// origin only. It defines window.__VANTREL_BRIDGE__ and turns presses on drag regions into window
// commands. The token lives in this closure; the shell refuses every message without it.
(() => {
  "use strict";
  const token = "__VANTREL_TOKEN__";
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vantrel;
  if (!channel || window.__VANTREL_BRIDGE__) return;
  const post = channel.postMessage.bind(channel);
  const listeners = new Map();

  // Resolves with the command's answer; rejects with the shell's error text.
  const invoke = (command, args) =>
    post({ token, command: String(command), args: args === undefined ? null : args }).then((answer) =>
      answer === undefined ? null : answer);

  // Calls `handler` with each payload of `event` until the returned function is called; a handler
  // that returns true takes the event.
  const listen = (event, handler) => {
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    const entry = (payload) => handler(payload);
    listeners.get(name).add(entry);
    return () => {
      const set = listeners.get(name);
      if (set) set.delete(entry);
    };
  };

  // The shell's event delivery: only the holder of the token reaches the listeners. Answers
  // whether a listener took the event (returned true).
  const deliver = (key, event, payload) => {
    if (key !== token) return false;
    let taken = false;
    for (const entry of [...(listeners.get(String(event)) || [])]) {
      try {
        if (entry(payload) === true) taken = true;
      } catch (e) {
        setTimeout(() => { throw e; });
      }
    }
    return taken;
  };

  const bridge = Object.freeze({ invoke, listen });
  Object.defineProperty(window, "__VANTREL_BRIDGE__", { value: bridge, enumerable: false });
  Object.defineProperty(window, "__VANTREL_DELIVER__", { value: deliver, enumerable: false });

  // Drag regions. A primary press on an element whose data-drag-region is "true" (the element
  // itself, never a child or a clickable element) starts a window drag at the first movement
  // while the button is held; a double click (each second press of a run) without movement
  // toggles maximization.
  const CLICKABLE =
    "a, button, input, select, textarea, label, summary, [contenteditable]:not([contenteditable='false'])," +
    " [tabindex], [role='button'], [role='link'], [role='checkbox'], [role='radio'], [role='switch']," +
    " [role='tab'], [role='menuitem'], [role='menuitemcheckbox'], [role='menuitemradio'], [role='option']," +
    " [role='combobox'], [role='textbox'], [role='searchbox'], [role='slider'], [role='spinbutton']," +
    " [role='listbox'], [role='treeitem'], [role='gridcell']";
  const isRegion = (target) =>
    target instanceof Element && target.getAttribute("data-drag-region") === "true" && !target.matches(CLICKABLE);

  let press = null;  // {x, y, double, moved} while a primary press on a region is held
  const fire = (command) => invoke(command).catch(() => {});

  window.addEventListener("mousedown", (e) => {
    press = null;
    if (e.button !== 0 || !isRegion(e.target)) return;
    press = { x: e.screenX, y: e.screenY, double: e.detail >= 2 && e.detail % 2 === 0, moved: false };
  }, true);
  window.addEventListener("mousemove", (e) => {
    if (!press) return;
    // After a window drag no release reaches the page: the next event without buttons ends it.
    if ((e.buttons & 1) === 0) {
      press = null;
      return;
    }
    if (press.moved || (e.screenX === press.x && e.screenY === press.y)) return;
    press.moved = true;
    fire("start_dragging");
  }, true);
  window.addEventListener("mouseup", (e) => {
    if (!press || e.button !== 0) return;
    const done = press;
    press = null;
    if (done.double && !done.moved) fire("toggle_maximize");
  }, true);
})();
