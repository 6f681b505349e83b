// The main screen and the progress of the work: bar, percentage, product
// x of y, the minutes-left range and the line that says what is happening
// (the core components, the update's preparation, the package's download),
// beside the content frame (the product's carousel, or our content page).
'use strict';

(function (Velna) {
  const byId = (id) => document.getElementById(id);
  const {setText} = Velna.text;
  const state = Velna.state;
  const get = (data, key) => Velna.data.get(data, key, {xml: true});

  // The tracker starts its estimate at this cap: values from it on mean
  // that there is no estimate yet.
  const kNoEstimateMinutes = 10000;

  // Screens that give way to the progress screen when progress arrives; a
  // finish, an error or the quitting screen stays.
  const kYieldsToProgress = new Set(['spinner', 'progress', 'checking-update']);

  const kTitleKeys = {
    install: 'ProgressInstalling',
    update: 'ProgressUpdating',
    uninstall: 'ProgressUninstalling',
    download: 'ProgressDownloading',
  };

  function setTitle(productName) {
    setText(byId('progress-title'), kTitleKeys[state.mode] || kTitleKeys.install,
            productName || state.applicationName);
  }

  // What the line under the bar says while the work starts: only an install
  // or a suite installs the core components, and only when the native side
  // says so; an update prepares itself, a package download downloads.
  const kStartingKeys = {
    update: 'ProgressPreparingUpdate',
    download: 'ProgressDownloadingPackage',
  };
  // ... and once the progress runs: a package download goes on saying so,
  // the others say nothing (the title names the work).
  const kRunningKeys = {
    download: 'ProgressDownloadingPackage',
  };

  function installsCoreComponents(data) {
    return state.mode === 'install' && get(data, 'isCoreComponentInstalling') === 'true';
  }

  function setPhase(coreComponents, fallbackKey) {
    const text = byId('progress-phase-text');
    byId('progress-phase-icon').hidden = !coreComponents;
    if (coreComponents) setText(text, 'ProgressCoreComponents');
    else if (fallbackKey) setText(text, fallbackKey);
    else text.textContent = '';
  }

  function setBar(percent) {
    const bar = byId('progress-bar');
    const fill = byId('progress-bar-fill');
    if (percent === null) {
      bar.removeAttribute('aria-valuenow');
      bar.classList.add('indeterminate');
      fill.style.width = '';
      byId('progress-percent').textContent = '';
      return;
    }
    bar.classList.remove('indeterminate');
    bar.setAttribute('aria-valuenow', String(percent));
    fill.style.width = percent + '%';
    setText(byId('progress-percent'), 'ProgressPercent', percent);
  }

  function clearLines() {
    byId('progress-count').textContent = '';
    byId('progress-minutes').textContent = '';
  }

  // "showMainScreen": the work is about to start.
  function showMain(data) {
    state.isSuite = get(data, 'isSuite') === 'true';
    setTitle('');
    setPhase(installsCoreComponents(data), kStartingKeys[state.mode] || 'ProgressPreparing');
    setBar(null);
    clearLines();
    Velna.screens.show('progress');
  }

  function minutesText(min, max) {
    if (max <= 0 || max >= kNoEstimateMinutes) return null;
    if (min <= 0) return ['ProgressMinutesLessThan', max];
    return ['ProgressMinutesLeft', min, Math.max(min, max)];
  }

  function updateProgress(data) {
    const toInt = Velna.text.toInt;
    const percent = Math.min(100, Math.max(0, toInt(get(data, 'progress'), 0)));
    const suite = get(data, 'isSuite') === 'true';
    state.isSuite = suite;
    setTitle(get(data, 'productName'));
    setPhase(installsCoreComponents(data), kRunningKeys[state.mode] || '');
    setBar(percent);

    const total = toInt(get(data, 'totalProducts'), 0);
    const count = byId('progress-count');
    if (total > 0 && (suite || total > 1)) {
      const current = Math.min(total, Math.max(1, toInt(get(data, 'currProductInProgress'), 1)));
      setText(count, 'ProgressProductCount', current, total);
    } else {
      count.textContent = '';
    }

    const minutes = minutesText(toInt(get(data, 'minutesLeftMin'), 0),
                                toInt(get(data, 'minutesLeftMax'), 0));
    const line = byId('progress-minutes');
    if (minutes) setText(line, ...minutes);
    else line.textContent = '';

    if (kYieldsToProgress.has(Velna.screens.current)) Velna.screens.show('progress');
  }

  // The carousel of the product when it has one, else our content page; the
  // frame is sandboxed: scripts and its own files, no navigation of this page,
  // no pop-ups, no forms.
  function loadContentFrame(contentUrl) {
    const frame = byId('content-frame');
    const carousel = Velna.resourceUrl('carouselHtml');
    frame.title = Velna.text.t('CarouselFrameTitle');
    frame.onload = null;
    if (carousel) {
      frame.onload = () => Velna.bridge.send('carouselLoadComplete');
      frame.src = carousel;
    } else if (contentUrl) {
      frame.onload = () => postContentStrings(frame);
      frame.src = Velna.text.contentUrl(contentUrl);
    }
  }

  // The content page has no dictionary of its own: it gets its texts, the
  // product icon and the version being installed (an update's new one) from
  // here. Its tagline says what the run does to the product.
  function postContentStrings(frame) {
    if (!frame.contentWindow) return;
    const t = Velna.text.t;
    frame.contentWindow.postMessage({
      kind: 'velna-content',
      strings: {
        ContentVersion: t('ContentVersion'),
        ContentTagline: t(state.mode === 'uninstall' ? 'ContentTaglineUninstall' : 'ContentTagline'),
        ContentPackage: t('ContentPackage'),
      },
      version: state.updatedVersion,
      productIcon: Velna.resourceUrl('productIcon'),
      appIcon: Velna.resourceUrl('appIcon'),
    }, '*');
  }

  // The facts of the content page changed (an update's version): it hears
  // them again once it has loaded.
  function refreshContent() {
    const frame = byId('content-frame');
    if (frame.onload && !Velna.resourceUrl('carouselHtml')) postContentStrings(frame);
  }

  Velna.progress = {showMain, updateProgress, loadContentFrame, refreshContent};
})(window.Velna);
