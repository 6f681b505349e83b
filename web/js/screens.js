// One screen at a time, and dialogs over it. A dialog keeps the keyboard
// inside itself (the rest of the page is inert) and gives the focus back
// when it closes.
'use strict';

(function (Velna) {
  const overlays = ['overlay-path-alert', 'overlay-warning', 'overlay-quit'];
  // Screens of work that is done or ending: a quit question still open is
  // moot (the native side ended it too) and closes with the old screen.
  const kDone = new Set(['install-finish', 'suite-finish', 'uninstall-finish',
                         'download-finish', 'no-update', 'launching', 'quitting']);
  let current = 'spinner';
  let lastFocus = null;

  const byId = (id) => document.getElementById(id);

  function focusFirst(container) {
    const target = container.querySelector('[data-autofocus]:not([hidden]):not([disabled])') ||
                   container.querySelector('h1, h2, [role="status"]');
    if (target) target.focus({preventScroll: true});
  }

  function anyOverlayOpen() {
    return overlays.some((id) => !byId(id).hidden);
  }

  function updateInert() {
    const blocked = anyOverlayOpen();
    byId('screens').inert = blocked;
    byId('app-header').inert = blocked;
  }

  // Shows screen `name` (the section "screen-<name>"). The alerts that
  // belong to the screen that goes away close with it; the quit
  // confirmation stays until it is answered. The focus moves to the screen
  // when it changes, or with refocus when its content was replaced.
  function show(name, {refocus = false} = {}) {
    const target = byId('screen-' + name);
    if (!target) return;
    for (const section of document.querySelectorAll('#screens > .screen')) {
      section.hidden = section !== target;
    }
    const changed = current !== name;
    current = name;
    close('overlay-path-alert');
    close('overlay-warning');
    if (kDone.has(name)) close('overlay-quit');
    if ((changed || refocus) && !anyOverlayOpen()) focusFirst(target);
    document.body.dataset.screen = name;
  }

  function open(id) {
    const overlay = byId(id);
    if (!anyOverlayOpen()) lastFocus = document.activeElement;
    overlay.hidden = false;
    updateInert();
    focusFirst(overlay);
  }

  function close(id) {
    const overlay = byId(id);
    if (overlay.hidden) return;
    overlay.hidden = true;
    updateInert();
    if (anyOverlayOpen()) return;
    const screen = byId('screen-' + current);
    if (lastFocus && lastFocus.isConnected && screen.contains(lastFocus) &&
        !lastFocus.closest('[hidden]')) {
      lastFocus.focus({preventScroll: true});
    } else {
      focusFirst(screen);
    }
    lastFocus = null;
  }

  function closeAll() {
    overlays.forEach(close);
  }

  // The open dialog on top (the last in the page's order), or null.
  function topOverlay() {
    for (let i = overlays.length - 1; i >= 0; i--) {
      if (!byId(overlays[i]).hidden) return overlays[i];
    }
    return null;
  }

  // Tab and Shift+Tab go round the controls of the open dialog.
  function keepFocusInDialog(event) {
    const top = topOverlay();
    if (event.key !== 'Tab' || !top) return;
    const controls = [...byId(top).querySelectorAll('button, a[href], input, select')]
                         .filter((c) => !c.disabled && !c.closest('[hidden]'));
    if (!controls.length) return;
    const at = controls.indexOf(document.activeElement);
    const next = event.shiftKey ? (at <= 0 ? controls.length - 1 : at - 1)
                                : (at < 0 || at === controls.length - 1 ? 0 : at + 1);
    event.preventDefault();
    controls[next].focus();
  }
  document.addEventListener('keydown', keepFocusInDialog);

  Velna.screens = {
    show, open, close, closeAll, topOverlay,
    get current() {
      return current;
    },
  };
})(window.Velna);
