// One screen at a time, and dialogs over it. A dialog keeps the keyboard
// inside itself (the rest of the page is inert) and gives the focus back
// when it closes; without a dialog, Tab goes round the screen's controls and
// never leaves the page.
'use strict';

(function (Velna) {
  const overlays = ['overlay-path-alert', 'overlay-warning', 'overlay-quit'];
  // Screens of work that is done or ending: a quit question still open is
  // moot (the native side ended it too) and closes with the old screen.
  const kDone = new Set(['install-finish', 'suite-finish', 'uninstall-finish',
                         'download-finish', 'no-update', 'launching', 'quitting']);
  let current = 'spinner';
  // Where the focus stood when the first dialog opened, if it was shown
  // there (a focus ring: the user had come by keyboard).
  let lastFocus = null;

  const byId = (id) => document.getElementById(id);

  // The control the screen or dialog gives the focus to gets it with its
  // ring (the browser draws none for a script's move after a click), else
  // the title takes it.
  function focusFirst(container) {
    const control = container.querySelector('[data-autofocus]:not([hidden]):not([disabled])');
    if (control) {
      focusShown(control);
      return;
    }
    const title = container.querySelector('h1, h2, [role="status"]');
    if (title) title.focus({preventScroll: true});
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
    if (changed) clearShown();
    if (changed || refocus) {
      close('overlay-path-alert');
      close('overlay-warning');
    }
    if (kDone.has(name)) close('overlay-quit');
    if ((changed || refocus) && !anyOverlayOpen()) focusFirst(target);
    document.body.dataset.screen = name;
  }

  function clearShown() {
    for (const shown of document.querySelectorAll('.focus-shown')) shown.classList.remove('focus-shown');
  }

  const kControls = 'button, a[href], input, select, textarea';
  const usable = (control) => !control.disabled && !control.closest('[hidden]');

  // The button that Return answers on `container`: the one it gives the
  // focus to, else its primary button; null when it has none.
  function mainButton(container) {
    return [...container.querySelectorAll('button[data-autofocus]')].find(usable) ||
           [...container.querySelectorAll('button.primary')].find(usable) || null;
  }

  // Moves the focus to `control` and shows it there with a ring until it
  // leaves, whatever the browser's own choice (it draws none after a click).
  function focusShown(control) {
    clearShown();
    control.focus({preventScroll: true});
    if (document.activeElement !== control) return;
    control.classList.add('focus-shown');
    control.addEventListener('blur', () => control.classList.remove('focus-shown'), {once: true});
  }

  function open(id) {
    const overlay = byId(id);
    if (!anyOverlayOpen()) {
      const active = document.activeElement;
      lastFocus = active && active.matches(kControls) && active.matches(':focus-visible')
                      ? active : null;
    }
    overlay.hidden = false;
    updateInert();
    focusFirst(overlay);
  }

  // When the last dialog closes, the focus goes back where it was shown
  // before, else to the screen's main button (so that Return goes on
  // rather than asking again), else to the screen's title; a button that
  // gets it shows it.
  function close(id) {
    const overlay = byId(id);
    if (overlay.hidden) return;
    overlay.hidden = true;
    // What stood behind the dialog for it goes with it.
    for (const part of document.querySelectorAll(`[data-goes-with="${id}"]`)) part.hidden = true;
    updateInert();
    if (anyOverlayOpen()) return;
    const screen = byId('screen-' + current);
    const back = lastFocus && lastFocus.isConnected && screen.contains(lastFocus) &&
                 usable(lastFocus) ? lastFocus : mainButton(screen);
    lastFocus = null;
    if (back) focusShown(back);
    else focusFirst(screen);
  }

  // The focus goes to the screen's main button, shown, as when a dialog
  // closes; under an open dialog it goes there once the last one closes.
  function focusMainButton() {
    if (anyOverlayOpen()) {
      lastFocus = null;
      return;
    }
    const button = mainButton(byId('screen-' + current));
    if (button) focusShown(button);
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

  // The controls that Tab reaches: usable and laid out.
  const controlsOf = (container) => [...container.querySelectorAll(kControls)]
      .filter((control) => usable(control) && control.getClientRects().length > 0);

  // Tab and Shift+Tab go round the controls of the open dialog.
  function keepFocusInDialog(event, top) {
    const controls = controlsOf(byId(top));
    if (!controls.length) return;
    const at = controls.indexOf(document.activeElement);
    const next = event.shiftKey ? (at <= 0 ? controls.length - 1 : at - 1)
                                : (at < 0 || at === controls.length - 1 ? 0 : at + 1);
    event.preventDefault();
    focusShown(controls[next]);
  }

  // Without a dialog, the browser moves the focus within the screen as
  // usual; from the screen's last control on (first, with Shift) it would
  // leave the page, so it goes round to the first (last) instead. A focus
  // moved by the page draws its ring itself: an engine shows none after a
  // script's move when the focus before came by the mouse or by a script
  // (WebKit), and the user would not see where Tab went.
  function keepFocusInScreen(event) {
    const controls = controlsOf(byId('screen-' + current));
    const active = document.activeElement;
    const follows = (control) => !active || active === document.body ||
        Boolean(active.compareDocumentPosition(control) & Node.DOCUMENT_POSITION_FOLLOWING);
    const precedes = (control) => active && active !== document.body &&
        Boolean(active.compareDocumentPosition(control) & Node.DOCUMENT_POSITION_PRECEDING);
    if (event.shiftKey ? controls.some(precedes) : controls.some(follows)) return;
    event.preventDefault();
    if (controls.length) focusShown(controls[event.shiftKey ? controls.length - 1 : 0]);
  }

  // Tab, also with Shift: WebKitGTK names Shift+Tab "Unidentified" (its
  // key is ISO_Left_Tab), and only the key's code says Tab.
  const isTab = (event) => event.key === 'Tab' || event.code === 'Tab' || event.keyCode === 9;

  function keepFocusInPage(event) {
    if (!isTab(event) || event.altKey || event.ctrlKey || event.metaKey) return;
    const top = topOverlay();
    if (top) keepFocusInDialog(event, top);
    else keepFocusInScreen(event);
  }
  document.addEventListener('keydown', keepFocusInPage);

  Velna.screens = {
    show, open, close, closeAll, topOverlay, mainButton, focusMainButton,
    get current() {
      return current;
    },
  };
})(window.Velna);
