// The error page, the install-location alert, the location warning and the
// quit confirmation.
'use strict';

(function (Velna) {
  const byId = (id) => document.getElementById(id);
  const {t, format, renderText, setText, isWebUrl} = Velna.text;
  const state = Velna.state;
  const get = Velna.data.get;
  const send = (message, data) => Velna.bridge.send(message, data);

  const kModeTitles = {
    install: 'InstallationFailedTitle',
    update: 'UpdateFailedTitle',
    uninstall: 'UninstallationFailedTitle',
    download: 'DownloadFailedTitle',
  };

  // An error text with its parameter: appended when the page is told so,
  // else in place of {0}; a text without {0} gets it on a line of its own.
  function compose(textKey, param, appendAtEnd) {
    const text = t(textKey) || t('InitErrorGeneric');
    if (!param) return format(text);
    if (appendAtEnd || !/\{0\}/.test(text)) return format(text) + (appendAtEnd ? ' ' : '\n') + param;
    return format(text, param);
  }

  function showLink(lineId, linkId, url) {
    const ok = isWebUrl(url);
    byId(lineId).hidden = !ok;
    byId(linkId).dataset.url = ok ? url : '';
  }

  function setCode(element, code) {
    element.hidden = !code;
    if (code) setText(element, 'ErrorCode', code);
  }

  function setAutofocus(container, button) {
    for (const b of container.querySelectorAll('[data-autofocus]')) b.removeAttribute('data-autofocus');
    if (button) button.setAttribute('data-autofocus', '');
  }

  // ---- "showErrorAlert" ----

  let errorLink = '';

  function showError(data) {
    const title = get(data, 'errorTitle');
    renderText(byId('error-title'), t(title) || t(kModeTitles[state.mode]));
    renderText(byId('error-text'), compose(get(data, 'errorType'), get(data, 'errorParam'),
                                           get(data, 'appendParamsAtEnd') === 'true'));
    setCode(byId('error-code'), get(data, 'errorCode'));

    errorLink = get(data, 'moreInfoLink');
    const learnMore = get(data, 'showLearnMoreButton') === 'true' && isWebUrl(errorLink);
    const buttons = {
      'error-retry': get(data, 'showRetry') === 'true',
      'error-continue': get(data, 'showContinue') === 'true',
      'error-learn-more': learnMore,
      'error-skip': get(data, 'showSkipButton') === 'true',
    };
    for (const [id, visible] of Object.entries(buttons)) byId(id).hidden = !visible;
    showLink('error-more-info-line', 'error-more-info', learnMore ? '' : errorLink);

    const primary = ['error-retry', 'error-continue', 'error-learn-more']
                        .find((id) => buttons[id]) || 'error-quit';
    const screen = byId('screen-error');
    setAutofocus(screen, byId(primary));
    Velna.screens.show('error', {refocus: true});
  }

  // ---- "showErrorAlertForPath" ----

  let alertLocation = '';

  // The two buttons' texts are the native side's words "Quit", "Retry",
  // "Continue" or "Cancel".
  const kAlertButtons = {
    Quit: {key: 'ButtonQuit', act: () => send('quitClicked')},
    Cancel: {key: 'ButtonCancel', act: () => send('quitClicked')},
    Retry: {key: 'ButtonRetry', act: () => Velna.waitFor('locationRetryClicked', {installLocation: alertLocation})},
    Continue: {key: 'ButtonContinue', act: () => Velna.waitFor('locationRetryClicked', {installLocation: alertLocation})},
  };

  function setAlertButton(button, word) {
    const known = Object.prototype.hasOwnProperty.call(kAlertButtons, word) ? kAlertButtons[word] : null;
    button.hidden = !known;
    button.textContent = known ? t(known.key) : '';
    button.onclick = known ? () => {
      Velna.screens.close('overlay-path-alert');
      known.act();
    } : null;
    return known;
  }

  function showPathAlert(data) {
    alertLocation = get(data, 'installLocation');
    renderText(byId('path-alert-title'), t(get(data, 'alertTitle')) || t(kModeTitles[state.mode]));
    const textKey = get(data, 'alertText');
    const param = get(data, 'errorParam');
    // errorParamType 1: the parameter is a detail shown under the text.
    const detail = get(data, 'errorParamType') === '1';
    renderText(byId('path-alert-text'),
               detail ? compose(textKey, '', false) + (param ? '\n' + param : '')
                      : compose(textKey, param, false));
    const location = byId('path-alert-location');
    location.hidden = !alertLocation;
    if (alertLocation) Velna.text.setTextWithPath(location, 'PathAlertLocation', alertLocation);
    setCode(byId('path-alert-code'), get(data, 'errorCode'));
    showLink('path-alert-more-info-line', 'path-alert-more-info', get(data, 'moreInfoLink'));
    byId('path-alert-icon').hidden = get(data, 'showAlertIcon') !== 'true';
    byId('path-alert-skip').hidden = get(data, 'showSkipButton') !== 'true';
    setAlertButton(byId('path-alert-left'), get(data, 'leftBtnText'));
    const right = setAlertButton(byId('path-alert-right'), get(data, 'rightBtnText'));
    const overlay = byId('overlay-path-alert');
    setAutofocus(overlay, right ? byId('path-alert-right') : byId('path-alert-change'));
    Velna.screens.close('overlay-path-alert');
    Velna.screens.open('overlay-path-alert');
  }

  // ---- "showWarningAlert" ----

  // A file the warning names ("filePath") stands on a line of its own, as
  // text the user can select.
  function showWarning(data) {
    renderText(byId('warning-title'), t(get(data, 'errorTitle')));
    renderText(byId('warning-text'), t(get(data, 'errorType')));
    const path = get(data, 'filePath');
    const line = byId('warning-path');
    line.hidden = !path;
    Velna.text.renderPath(line, path);
    setAutofocus(byId('overlay-warning'), byId('warning-ok'));
    Velna.screens.open('overlay-warning');
  }

  // ---- "showQuitConfirmation" ----

  // What quitting leaves. The native side names the text ("textKey"): it
  // knows whether the work has begun and whether it takes its package from
  // the media. Without one, by the page's own view: a download of a product
  // is kept for the next run; a package's download stops; an uninstall that
  // has not started removes nothing; before anything has begun (the privacy
  // screen, an update that is only offered) nothing is downloaded that could
  // be kept.
  const kQuitTexts = {
    download: 'QuitConfirmationTextDownload',
    uninstall: 'QuitConfirmationTextUninstall',
  };
  const kNothingBegun = new Set(['pii', 'update-available']);

  function quitTextKey(data) {
    const named = get(data || {}, 'textKey');
    if (named.startsWith('QuitConfirmationText') && t(named)) return named;
    if (kQuitTexts[state.mode]) return kQuitTexts[state.mode];
    if (!kNothingBegun.has(Velna.screens.current)) return 'QuitConfirmationText';
    return state.mode === 'update' ? 'QuitConfirmationTextBeforeUpdate'
                                   : 'QuitConfirmationTextBeforeInstall';
  }

  // A question over the sign-in page comes with a picture of that page
  // ("backdrop", the absolute path of a file the native side made): it
  // stands behind the question in place of the page, until the question is
  // answered.
  function showBackdrop(path) {
    const backdrop = byId('quit-backdrop');
    const url = path.startsWith('/') ? Velna.text.fileUrl(path) : '';
    backdrop.hidden = !url;
    if (url) backdrop.src = url;
    else backdrop.removeAttribute('src');
  }

  function showQuitConfirmation(data) {
    showBackdrop(get(data || {}, 'backdrop'));
    setText(byId('quit-text'), quitTextKey(data), state.applicationName);
    setAutofocus(byId('overlay-quit'), byId('quit-no'));
    Velna.screens.open('overlay-quit');
  }

  function answerQuit(yes) {
    Velna.screens.close('overlay-quit');
    if (yes) {
      Velna.screens.show('quitting');
      send('quitConfirmationYesClicked');
    } else {
      send('quitConfirmationNoClicked');
    }
  }

  function warningClosed() {
    Velna.screens.close('overlay-warning');
    send('warningCloseClicked');
  }

  function openLink(event) {
    event.preventDefault();
    const url = event.currentTarget.dataset.url;
    if (url) send('learnMoreClicked', {url});
  }

  function wire() {
    byId('error-retry').addEventListener('click', () => Velna.waitFor('retryClicked'));
    // Continue (the conflicting programs are closed) asks for the same step again.
    byId('error-continue').addEventListener('click', () => Velna.waitFor('retryClicked'));
    byId('error-skip').addEventListener('click', () => Velna.waitFor('skipClicked'));
    byId('error-learn-more').addEventListener('click', () => {
      if (isWebUrl(errorLink)) send('learnMoreClicked', {url: errorLink});
    });
    byId('error-more-info').addEventListener('click', openLink);
    byId('path-alert-more-info').addEventListener('click', openLink);
    byId('path-alert-change').addEventListener('click', () => {
      Velna.screens.close('overlay-path-alert');
      send('locationChangeClicked', {installLocation: alertLocation});
    });
    byId('path-alert-skip').addEventListener('click', () => {
      Velna.screens.close('overlay-path-alert');
      Velna.waitFor('skipClicked');
    });
    byId('warning-ok').addEventListener('click', warningClosed);
    byId('quit-yes').addEventListener('click', () => answerQuit(true));
    byId('quit-no').addEventListener('click', () => answerQuit(false));
  }

  // Escape answers the dialog on top the safe way: no to quitting, OK to a
  // warning. The location alert needs a real choice.
  function onEscape() {
    const top = Velna.screens.topOverlay();
    if (top === 'overlay-quit') answerQuit(false);
    else if (top === 'overlay-warning') warningClosed();
  }

  Velna.errors = {wire, showError, showPathAlert, showWarning, showQuitConfirmation, onEscape,
                  compose};
})(window.Velna);
