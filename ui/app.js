'use strict';

// The settings page. The host calls setStatus, setTranscription and setRecordingState; the
// page calls the host through window.api (every operation returns a promise).

const $ = (id) => document.getElementById(id);

let errorTimer = null;

function showError(what, err) {
  const message = err && err.message ? err.message : String(err);
  $('error-text').textContent = `${what}: ${message}`;
  $('error-banner').hidden = false;
  clearTimeout(errorTimer);
  errorTimer = setTimeout(() => { $('error-banner').hidden = true; }, 8000);
}

// Calls a host operation; a failure is shown to the user and passed on.
async function call(what, name, ...args) {
  try {
    if (!window.api || typeof window.api[name] !== 'function') {
      throw new Error('the application is not reachable');
    }
    return await window.api[name](...args);
  } catch (err) {
    showError(what, err);
    throw err;
  }
}

// ---- host callbacks ----------------------------------------------------------------------

// A notice from the program (for example a damaged file it kept aside): stays until dismissed;
// a later notice is added below an earlier one that is still shown.
function showNotice(text) {
  const box = $('notice-text');
  box.textContent = $('notice-banner').hidden || !box.textContent ? text : `${box.textContent}\n${text}`;
  $('notice-banner').hidden = false;
}

let statusText = '';
let deviceChoiceSettled = false;

// The program restores the saved microphone when the page has loaded, just before it sends its
// first status; the choice read while the page loaded may predate that, so it is read again.
async function settleDeviceChoice() {
  if (deviceChoiceSettled) return;
  deviceChoiceSettled = true;
  try {
    const config = await window.api.get_config();
    if (config && config.device_id !== undefined && config.device_id !== null) await loadDevices(config.device_id);
  } catch (_) { /* the first reading stays */ }
}

function setStatus(text, color) {
  settleDeviceChoice();
  statusText = text;
  $('status-text').textContent = text;
  $('status').dataset.color = color || '';
  if (color === 'green') $('missing-model').hidden = true;  // a model is in use now
}

// The speech model the settings name is missing: its download is offered under the status.
// While no other model is in use, the download is loaded once it is done.
let missingModel = null;
function offerModelDownload(name) {
  missingModel = String(name);
  const button = $('missing-model');
  button.textContent = `Download ${missingModel}`;
  button.hidden = false;
}

async function downloadMissingModel() {
  const name = missingModel;
  if (!name) return;
  $('missing-model').hidden = true;
  showTab('models');
  // The tab's list may still be loading: the row shows the progress once it is there.
  await startDownload('speech', name);
}

function fillText(el, text) {
  const has = typeof text === 'string' && text.length > 0;
  el.textContent = has ? text : 'Nothing yet';
  el.classList.toggle('empty', !has);
}

function setTranscription(raw, finalText, instructionName) {
  transcriptionShown = true;
  fillText($('raw-text'), raw);
  fillText($('final-text'), finalText);
  const badge = $('instruction-name');
  if (instructionName) {
    badge.textContent = instructionName;
    badge.hidden = false;
  } else {
    badge.textContent = '';
    badge.hidden = true;
  }
  if (loadedTabs.has('history')) loadHistory();
}

function setRecordingState(recording) {
  const btn = $('record-btn');
  btn.classList.toggle('recording', !!recording);
  btn.setAttribute('aria-pressed', recording ? 'true' : 'false');
  $('record-label').textContent = recording ? 'Stop recording' : 'Start recording';
}

window.setStatus = setStatus;
window.showNotice = showNotice;
window.setTranscription = setTranscription;
window.setRecordingState = setRecordingState;
window.setLanguage = setLanguage;

// ---- small helpers ------------------------------------------------------------------------

function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

function showResult(id, text, ok) {
  const e = $(id);
  e.textContent = text;
  e.classList.toggle('ok', !!ok);
  e.classList.toggle('bad', !ok);
  e.hidden = !text;
}

const messageOf = (err) => (err && err.message ? err.message : String(err));

// Fills a list with one element per item, built by `build`; without items it holds `empty`
// (an element) or stays empty.
function fillList(list, items, build, empty) {
  const nodes = Array.isArray(items) ? items.map(build) : [];
  list.replaceChildren(...(nodes.length > 0 || !empty ? nodes : [empty]));
  return nodes.length;
}

// Fills a drop-down with one option per item ([label, value, selected] from `option`). Without
// items it holds the single option `emptyLabel` and is disabled; `lead` options go first.
function fillSelect(select, items, option, emptyLabel, lead = []) {
  const options = (items || []).map((item) => new Option(...option(item)));
  if (options.length === 0) {
    select.replaceChildren(...(emptyLabel === undefined ? [] : [new Option(emptyLabel, '')]));
    select.disabled = true;
    return;
  }
  select.replaceChildren(...lead, ...options);
  select.disabled = false;
}

// Appends one badge per [text, extra class] pair to `parent`.
function badges(parent, list) {
  for (const [text, extra] of list) parent.append(el('span', extra ? `badge ${extra}` : 'badge', text));
  return parent;
}

// ---- speech settings ---------------------------------------------------------------------

function showModelResult(text, ok) {
  const el = $('model-result');
  el.textContent = text;
  el.classList.toggle('ok', ok);
  el.classList.toggle('bad', !ok);
  el.hidden = false;
}

function fillModels(config) {
  fillSelect($('model-select'), config.installed_models, (name) => [name, name, false, name === config.model],
             'No model installed');
}

function fillLanguages(languages, current) {
  fillSelect($('language-select'), languages, (l) => [l.name, l.code, false, l.code === current]);
  languageTable = languages;
  fillSwitchLanguages(tickedLanguages);
}

// The spoken language changed elsewhere (the language hotkey, `vesk --language`).
function setLanguage(code) {
  $('language-select').value = String(code);
}

// The languages the language hotkey switches between, ticked in the table's order.
let languageTable = [];
let tickedLanguages = [];

function fillSwitchLanguages(ticked) {
  tickedLanguages = Array.isArray(ticked) ? ticked : [];
  const chosen = new Set(tickedLanguages);
  $('switch-languages').replaceChildren(...languageTable.filter((l) => l.code !== 'auto').map((l) => {
    const label = el('label', 'language-tick');
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.value = l.code;
    box.checked = chosen.has(l.code);
    box.addEventListener('change', onSwitchLanguagesChange);
    label.append(box, el('span', '', l.name));
    return label;
  }));
}

function onSwitchLanguagesChange() {
  const codes = [...document.querySelectorAll('#switch-languages input:checked')].map((b) => b.value);
  setOption('switch_languages', codes, 'language-hotkey-result');
}

function showLanguageHotkey(label) {
  const keys = $('language-hotkey-keys');
  if (label) {
    keys.replaceChildren(...String(label).split('+').map((k) => el('kbd', '', k)));
  } else {
    keys.replaceChildren('None');
  }
  $('language-hotkey-off').hidden = !label;
}

async function loadSpeechSettings() {
  let config = null;
  try {
    config = await call('Could not read the settings', 'get_config');
    fillModels(config);
    fillComputeDevices(config);
    loadDevices(config.device_id === undefined || config.device_id === null ? -1 : config.device_id);
    if (config.platform === 'darwin') showHotkey('⌘+Shift+Space');
  } catch (_) {
    $('model-select').replaceChildren(new Option('Unavailable', ''));
  }
  try {
    const languages = await call('Could not read the languages', 'get_languages');
    fillLanguages(languages, config ? config.language : null);
  } catch (_) {
    $('language-select').replaceChildren(new Option('Unavailable', ''));
  }
}

async function onModelChange() {
  const select = $('model-select');
  const name = select.value;
  if (!name) return;
  select.disabled = true;
  showModelResult(`Switching to ${name}…`, true);
  try {
    const result = await call('Could not switch the speech model', 'set_model', name);
    if (result && result.error) {
      showModelResult(result.error, false);
    } else {
      showModelResult(`Using ${name}`, true);
      // Whether the ticked languages suit the new model.
      loadDictationOptions();
    }
  } catch (err) {
    showModelResult(err && err.message ? err.message : String(err), false);
    // The switch failed: the list shows the model that is still loaded.
    try {
      fillModels(await window.api.get_config());
    } catch (_) { /* the list stays as it is */ }
  } finally {
    select.disabled = false;
  }
}

// Where recognition and the language model run: Automatic, each GPU, the CPU.
function fillComputeDevices(config) {
  fillSelect($('compute-select'), config.compute_devices,
             (d) => [d.name, d.id, false, d.id === config.compute_device], 'CPU');
  const inUse = config.device_in_use;
  showResult('compute-result', inUse ? `Recognition runs on ${inUse.name}` : '', true);
}

async function onComputeChange() {
  const select = $('compute-select');
  select.disabled = true;
  showResult('compute-result', `Moving to ${select.options[select.selectedIndex].text}…`, true);
  try {
    const result = await call('Could not change the device', 'set_compute_device', select.value);
    fillComputeDevices(await window.api.get_config());
    if (result && result.error) showResult('compute-result', result.error, false);
  } catch (err) {
    showResult('compute-result', messageOf(err), false);
  } finally {
    select.disabled = select.options.length < 2;
  }
}

async function onLanguageChange() {
  try {
    await call('Could not change the language', 'set_language', $('language-select').value);
  } catch (_) { /* shown */ }
}

// ---- tabs --------------------------------------------------------------------------------

const loadedTabs = new Set(['dictate']);
const tabLoaders = {
  models: () => loadModels().then(() => { if (pollTimer === null) pollDownloads(); }),
  processing: () => loadProcessing(),
  history: () => loadHistory(),
  about: () => {},
};

function showTab(name) {
  for (const t of document.querySelectorAll('.tab')) {
    const on = t.dataset.tab === name;
    t.classList.toggle('active', on);
    t.setAttribute('aria-selected', on ? 'true' : 'false');
  }
  for (const p of document.querySelectorAll('.pane')) p.hidden = p.id !== `pane-${name}`;
  if (!loadedTabs.has(name)) {
    loadedTabs.add(name);
    if (tabLoaders[name]) tabLoaders[name]();
  }
}
window.showTab = showTab;

// ---- microphone --------------------------------------------------------------------------

let devicesListed = 0;  // the latest listing wins

async function loadDevices(current) {
  const select = $('device-select');
  const listing = ++devicesListed;
  try {
    const devices = await call('Could not list the microphones', 'get_devices');
    if (listing !== devicesListed) return;
    fillSelect(select, devices, (d) => [d.name, String(d.id), false, d.id === current]);
  } catch (_) {
    select.replaceChildren(new Option('Unavailable', ''));
  }
}

async function onDeviceChange() {
  const select = $('device-select');
  const id = Number(select.value);
  select.disabled = true;
  try {
    await call('Could not use this microphone', 'set_device', id);
    showResult('device-result', `Using ${select.options[select.selectedIndex].text}`, true);
  } catch (err) {
    showResult('device-result', messageOf(err), false);
  } finally {
    select.disabled = false;
  }
}

// ---- history -----------------------------------------------------------------------------

function formatTime(stamp) {
  const d = new Date(stamp);
  if (Number.isNaN(d.getTime())) return String(stamp || '');
  const pad = (n) => String(n).padStart(2, '0');
  const today = new Date();
  const time = `${pad(d.getHours())}:${pad(d.getMinutes())}`;
  if (d.toDateString() === today.toDateString()) return `Today ${time}`;
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${time}`;
}

// Puts text on the clipboard: the asynchronous clipboard where the engine allows it, else a
// hidden text area and the copy command (both need the click that led here).
async function copyText(text) {
  try {
    if (navigator.clipboard && navigator.clipboard.writeText) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch (_) { /* fall back below */ }
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.append(area);
  area.select();
  let ok = false;
  try { ok = document.execCommand('copy'); } catch (_) { ok = false; }
  area.remove();
  return ok;
}
window.copyText = copyText;

// A button that calls `op` and says for a moment how it went.
function actionButton(label, cls, op, ...args) {
  const button = el('button', `small-btn ${cls}`, label);
  button.addEventListener('click', async () => {
    button.disabled = true;
    try {
      const answer = await window.api[op](...args);
      if (answer && answer.error) throw new Error(answer.error);
    } catch (err) {
      showResult('history-result', messageOf(err), false);
    } finally {
      setTimeout(() => { button.disabled = false; }, 1000);
    }
  });
  return button;
}

let lastRecordingKept = false;

function historyItem(entry, index) {
  const item = el('div', 'history-item');
  const head = el('div', 'history-head');
  head.append(el('span', 'history-time', formatTime(entry.timestamp)));
  badges(head, [
    ...(entry.instruction_name ? [[entry.instruction_name]] : []),
    ...(entry.recovered ? [['Recovered']] : []),
  ]);
  head.append(el('span', 'spacer'));
  if (index === 0 && lastRecordingKept) head.append(actionButton('Retry', 'retry-btn', 'retry_last_recording'));
  head.append(actionButton('Paste again', 'paste-again-btn', 'paste_history_entry', entry.timestamp));
  const copy = el('button', 'small-btn copy-btn', 'Copy');
  const text = typeof entry.processed === 'string' ? entry.processed : (entry.raw || '');
  copy.addEventListener('click', async () => {
    const ok = await copyText(text);
    copy.textContent = ok ? 'Copied' : 'Copy failed';
    setTimeout(() => { copy.textContent = 'Copy'; }, 1500);
  });
  head.append(copy);
  item.append(head, el('div', 'history-text', text));
  return item;
}

function renderHistory(entries) {
  const shown = fillList($('history-list'), entries, historyItem, el('div', 'empty-note', 'No transcriptions yet'));
  $('clear-history').disabled = shown === 0;
}

// Until this run dictates, "Last transcription" shows the newest entry of the history (an
// earlier run's), unless a dictation got there first.
let transcriptionShown = false;

async function showNewestTranscription() {
  let entries = [];
  try {
    entries = await window.api.get_history();
  } catch (_) { return; /* "Nothing yet" stays */ }
  const newest = Array.isArray(entries) ? entries[0] : null;
  if (transcriptionShown || !newest) return;
  const raw = typeof newest.raw === 'string' ? newest.raw : '';
  fillText($('raw-text'), raw);
  fillText($('final-text'), typeof newest.processed === 'string' ? newest.processed : raw);
  const badge = $('instruction-name');
  badge.textContent = newest.instruction_name || '';
  badge.hidden = !newest.instruction_name;
}

async function loadHistory() {
  try {
    try {
      lastRecordingKept = !!(await window.api.get_last_recording()).kept;
    } catch (_) {
      lastRecordingKept = false;
    }
    renderHistory(await call('Could not read the history', 'get_history'));
  } catch (_) { /* shown */ }
}

// The history and the recordings kept go only once the user has said so a second time.
function onClearHistory() {
  $('clear-history-confirm').hidden = false;
  $('clear-history-no').focus();
}

async function onClearHistoryConfirmed() {
  $('clear-history-confirm').hidden = true;
  try {
    await call('Could not clear the history', 'clear_history');
  } catch (_) { /* shown */ }
  await loadHistory();
}

// ---- models ------------------------------------------------------------------------------

const downloads = new Map();  // name -> {kind}
// The last failed download of each model, shown in its row until it is tried again:
// name -> {message (in words), detail (the failure's own text)}.
const downloadFailures = new Map();
let pollTimer = null;

function formatSpeed(bytesPerSecond) {
  const b = Number(bytesPerSecond) || 0;
  if (b >= 1e9) return `${(b / 1e9).toFixed(1)} GB/s`;
  if (b >= 1e6) return `${(b / 1e6).toFixed(1)} MB/s`;
  if (b >= 1e3) return `${(b / 1e3).toFixed(0)} KB/s`;
  return `${Math.round(b)} B/s`;
}
window.formatSpeed = formatSpeed;

function formatBytes(bytes) {
  const b = Number(bytes) || 0;
  if (b >= 1e9) return `${(b / 1e9).toFixed(2)} GB`;
  if (b >= 1e6) return `${(b / 1e6).toFixed(1)} MB`;
  if (b >= 1e3) return `${(b / 1e3).toFixed(0)} KB`;
  return `${Math.round(b)} B`;
}
window.formatBytes = formatBytes;

function formatTimeLeft(seconds) {
  const s = Math.ceil(seconds);
  if (s < 60) return `${s} s left`;
  if (s < 3600) return `${Math.ceil(s / 60)} min left`;
  return `${Math.floor(s / 3600)} h ${Math.round((s % 3600) / 60)} min left`;
}
window.formatTimeLeft = formatTimeLeft;

// The second line under a running download's bar: bytes done of the total, and time left.
function progressDetail(record) {
  const done = Number(record.downloaded) || 0;
  const total = Number(record.total) || 0;
  if (record.phase === 'fetching' || (done === 0 && total === 0)) return '';
  const parts = [total > 0 ? `${formatBytes(done)} of ${formatBytes(total)}` : formatBytes(done)];
  const speed = Number(record.speed) || 0;
  if (total > done && speed > 0) parts.push(formatTimeLeft((total - done) / speed));
  return parts.join(' · ');
}
window.progressDetail = progressDetail;

// The wait after a 10-second dictation with a model on this computer: measured with the model
// the user dictates with, estimated for the others from it.
function waitText(wait) {
  if (!wait || !(Number(wait.seconds) >= 0)) return '';
  const seconds = Number(wait.seconds);
  const figure = seconds < 10 ? seconds.toFixed(1) : String(Math.round(seconds));
  return `About ${figure} s after a 10-second dictation (${wait.measured ? 'measured' : 'estimated'} on this computer)`;
}
window.waitText = waitText;

function modelRow(kind, model) {
  const row = el('div', 'model-row');
  row.dataset.kind = kind;
  row.dataset.name = model.name;
  const info = el('div', 'model-info');
  const title = badges(el('div', 'model-name', model.name),
                       [model.recommended && ['Recommended'], model.installed && ['Installed', 'installed'],
                        model.hand_placed && ['Placed by hand']].filter(Boolean));
  const size = el('div', 'model-size', model.languages ? `${model.size} · ${model.languages}` : model.size);
  const wait = waitText(model.wait);
  const kept = !model.installed && Number(model.partial) > 0;
  if (kept) size.append(el('span', 'model-kept', ` · ${formatBytes(model.partial)} downloaded, can be resumed`));
  info.append(title, size);
  if (wait) info.append(el('div', 'model-wait', wait));
  const running = downloads.has(model.name);
  const failure = !model.installed && !running ? downloadFailures.get(model.name) : undefined;
  if (failure) {
    const why = el('div', 'model-error', failure.message);
    why.setAttribute('role', 'alert');
    if (failure.detail && failure.detail !== failure.message) why.title = failure.detail;
    info.append(why);
  } else if (!model.installed && model.problem) {
    // A folder put in place by hand that the loader refuses; one of the catalogue's names can
    // be downloaded over it, one of the user's own only deleted.
    info.append(el('div', 'model-error',
                   `The folder ${model.name} in the models folder cannot be used: ${model.problem}.` +
                   (model.hand_placed ? '' : ' Download replaces it.')));
  }
  // A folder of the user's own has no download: Delete whether or not it can be used.
  const removes = model.installed || model.hand_placed;
  const btn = el('button', 'small-btn ' + (removes ? 'danger' : 'primary'),
                 removes ? 'Delete' : (failure ? 'Retry' : (kept ? 'Resume' : 'Download')));
  btn.classList.add('model-action');
  btn.disabled = running;
  btn.addEventListener('click', () => (removes ? deleteModel(kind, model.name) : startDownload(kind, model.name)));
  const top = el('div', 'model-top');
  top.append(info, btn);
  row.append(top);
  const progress = el('div', 'progress');
  progress.hidden = !running;
  const bar = el('div', 'bar');
  bar.append(el('div', 'fill'));
  progress.append(bar, el('div', 'progress-text', running ? 'Preparing…' : ''), el('div', 'progress-detail', ''));
  row.append(progress);
  if (running) showCancel(row, model.name);
  return row;
}

// The Cancel control beside a running download; it exists only while the download runs.
function showCancel(row, name) {
  if (row.querySelector('.cancel-btn')) return;
  const cancel = el('button', 'small-btn cancel-btn', 'Cancel');
  cancel.addEventListener('click', () => cancelDownload(name, cancel));
  row.querySelector('.progress').append(cancel);
}

async function cancelDownload(name, button) {
  button.disabled = true;
  button.textContent = 'Cancelling…';
  try {
    const result = await call('Could not cancel the download', 'cancel_download', name);
    if (result && result.error) {
      showResult('models-result', `${name}: ${result.error}`, false);
      button.disabled = false;
      button.textContent = 'Cancel';
    }
  } catch (err) {
    showResult('models-result', `${name}: ${messageOf(err)}`, false);
    button.disabled = false;
    button.textContent = 'Cancel';
  }
}

function findRow(name) {
  return document.querySelector(`.model-row[data-name="${CSS.escape(name)}"]`);
}

async function loadModels() {
  try {
    const [speech, llm] = await Promise.all([
      call('Could not list the speech models', 'get_all_models'),
      call('Could not list the language models', 'get_all_llm_models'),
    ]);
    fillList($('speech-models'), speech, (m) => modelRow('speech', m));
    fillList($('llm-models'), llm, (m) => modelRow('llm', m));
  } catch (_) { /* shown */ }
}

async function startDownload(kind, name) {
  const op = kind === 'speech' ? 'download_model_start' : 'download_llm_start';
  try {
    const result = await call('Could not start the download', op, name);
    if (result && result.error) {
      showResult('models-result', `${name}: ${result.error}`, false);
      return;
    }
    showResult('models-result', '', true);
    downloads.set(name, { kind });
    downloadFailures.delete(name);
    const row = findRow(name);
    if (row) {
      const why = row.querySelector('.model-error');
      if (why) why.remove();
      row.querySelector('.model-action').disabled = true;
      row.querySelector('.progress').hidden = false;
      row.querySelector('.progress-text').textContent = 'Preparing…';
      showCancel(row, name);
    }
    schedulePoll();
  } catch (err) {
    showResult('models-result', `${name}: ${messageOf(err)}`, false);
  }
}

async function deleteModel(kind, name) {
  const op = kind === 'speech' ? 'delete_model' : 'delete_llm_model';
  try {
    const result = await call('Could not delete the model', op, name);
    if (result && result.error) {
      showResult('models-result', `${name}: ${result.error}`, false);
    } else {
      showResult('models-result', `${name} deleted`, true);
    }
  } catch (err) {
    showResult('models-result', `${name}: ${messageOf(err)}`, false);
  }
  await refreshAfterModelChange();
}

async function refreshAfterModelChange() {
  await loadModels();
  try { fillModels(await call('Could not read the settings', 'get_config')); } catch (_) { /* shown */ }
  if (loadedTabs.has('processing')) loadProcessing();
  await loadVoiceActivity();
}

// The program saw a change in the models folder (a folder put in place by hand, a file of one
// added or removed): the lists show it.
async function modelsChanged() {
  if (loadedTabs.has('models')) await loadModels();
  try { fillModels(await window.api.get_config()); } catch (_) { /* the list stays as it is */ }
  await loadVoiceActivity();
}
window.modelsChanged = modelsChanged;

// The voice-activity model: without it (or with a damaged file) auto-stop, the live words and
// the checks of every word do nothing, which the Dictate tab says with a way to get it.
const VOICE_ACTIVITY = 'voice-activity';  // the name of its download
let vadDownloading = false;
let vadFailure = '';  // why its last download failed, in words
async function loadVoiceActivity() {
  let vad;
  try {
    vad = await window.api.get_voice_activity();
  } catch (_) {
    return;
  }
  const box = $('vad-warning');
  if (!vad || vad.state === 'ok') {
    box.hidden = true;
    vadDownloading = false;
    vadFailure = '';
    return;
  }
  if (vad.downloading && !vadDownloading) {
    // Started by the program itself (a speech model put in place by hand).
    vadDownloading = true;
    downloads.set(VOICE_ACTIVITY, { kind: 'vad' });
    schedulePoll();
  }
  // A download that the program started may have ended already: the poll tells how.
  if (!vadDownloading) schedulePoll();
  const what = vad.state === 'damaged' ? 'is damaged' : 'is missing';
  $('vad-warning-text').textContent = vadDownloading
    ? 'Downloading the voice-activity model…'
    : `The voice-activity model (${vad.file}) ${what}: auto-stop, the live words and the checks of every word do not work.` +
      (vadFailure ? ` ${vadFailure}` : '');
  $('vad-get').textContent = vadFailure ? 'Retry' : 'Download it';
  $('vad-get').hidden = vadDownloading;
  box.hidden = false;
}

async function getVoiceActivity() {
  try {
    const result = await call('Could not download the voice-activity model', 'download_voice_activity');
    if (result && result.error && result.error !== 'Already downloading this model') {
      $('vad-warning-text').textContent = result.error;
      return;
    }
    vadDownloading = true;
    vadFailure = '';
    downloads.set(VOICE_ACTIVITY, { kind: 'vad' });
    await loadVoiceActivity();
    schedulePoll();
  } catch (_) { /* shown */ }
}

async function openModelsFolder() {
  try {
    const result = await call('Could not open the models folder', 'open_models_folder');
    if (result && result.error) showResult('models-result', result.error, false);
  } catch (_) { /* shown */ }
}

function schedulePoll() {
  if (pollTimer === null) pollTimer = setTimeout(pollDownloads, 250);
}

function showProgress(name, record) {
  const row = findRow(name);
  if (!row) return;
  row.querySelector('.progress').hidden = false;
  row.querySelector('.model-action').disabled = true;
  const pct = Math.max(0, Math.min(100, Math.round((Number(record.progress) || 0) * 100)));
  row.querySelector('.fill').style.width = `${pct}%`;
  let text = `${pct}% · ${formatSpeed(record.speed)}`;
  if (record.phase === 'fetching') text = 'Preparing…';
  if (record.phase === 'verifying') text = `${pct}% · Verifying…`;
  row.querySelector('.progress-text').textContent = text;
  row.querySelector('.progress-detail').textContent = progressDetail(record);
  showCancel(row, name);
}

async function pollDownloads() {
  pollTimer = null;
  let status;
  try {
    status = await window.api.get_download_status();
  } catch (err) {
    showResult('models-result', `Download status: ${messageOf(err)}`, false);
    if (downloads.size > 0) schedulePoll();
    return;
  }
  const active = (status && status.active) || {};
  const done = (status && status.done) || {};
  for (const [name, record] of Object.entries(active)) {
    if (!downloads.has(name)) downloads.set(name, { kind: '' });
    showProgress(name, record);
  }
  const finished = Object.entries(done).filter(([name]) => name !== VOICE_ACTIVITY);
  const vadDone = VOICE_ACTIVITY in done;
  const failures = [];
  const cancelled = [];
  const speechInstalled = [];
  const llmInstalled = [];
  // Whether a language model was installed before these downloads: without one, none is loaded.
  const hadLlm = document.querySelector('#llm-models .badge.installed') !== null;
  for (const [name, result] of Object.entries(done)) {
    const job = downloads.get(name);
    downloads.delete(name);
    if (name === VOICE_ACTIVITY) {
      // Told on the Dictate tab, not in the models' list.
      vadDownloading = false;
      vadFailure = result && result.error && !result.cancelled ? (result.message || result.error) : '';
      continue;
    }
    if (result && result.cancelled) {
      cancelled.push(name);
    } else if (result && result.error) {
      failures.push(name);
      downloadFailures.set(name, { message: result.message || result.error, detail: result.error });
    } else if (job && job.kind === 'speech') {
      speechInstalled.push(name);
    } else if (job && job.kind === 'llm') {
      llmInstalled.push(name);
    }
  }
  for (const name of [...downloads.keys()]) {
    if (!(name in active) && !(name in done)) downloads.delete(name);
  }
  if (vadDone && finished.length === 0) await loadVoiceActivity();
  if (finished.length > 0) {
    await refreshAfterModelChange();
    if (failures.length > 0) {
      // Each failure is told in its own row, with Retry.
      showResult('models-result', '', true);
    } else if (cancelled.length > 0) {
      showResult('models-result', `${cancelled.join(', ')}: download cancelled — Resume continues where it stopped`, false);
    } else {
      showResult('models-result', `${finished.map(([n]) => n).join(', ')} installed`, true);
    }
    // A first speech model: nothing is loaded to dictate with, so use the new one at once.
    if (speechInstalled.length > 0 && (statusText.startsWith('No model') || speechInstalled.includes(missingModel))
        && $('status').dataset.color !== 'green') {
      $('model-select').value = speechInstalled.includes(missingModel) ? missingModel : speechInstalled[0];
      await onModelChange();
    }
    // Likewise a first language model is loaded at once.
    if (llmInstalled.length > 0 && !hadLlm) {
      await useLlm(llmInstalled[0]);
      if (loadedTabs.has('processing')) $('llm-select').value = llmInstalled[0];
    }
  }
  if (downloads.size > 0) schedulePoll();
}

// ---- post-processing ---------------------------------------------------------------------

let llmConfig = null;
let selectedInstruction = null;

function instructionItem(item) {
  const row = el('button', 'instruction-item');
  row.dataset.id = item.id;
  row.classList.toggle('selected', item.id === selectedInstruction);
  row.classList.toggle('active', item.id === llmConfig.active_id);
  row.append(el('span', 'instruction-label', item.name || 'Untitled'));
  badges(row, item.id === llmConfig.active_id ? [['Active']] : []);
  row.addEventListener('click', () => { selectedInstruction = item.id; renderInstructions(); });
  return row;
}

function renderInstructions() {
  const items = (llmConfig && llmConfig.instructions_list) || [];
  if (!items.some((i) => i.id === selectedInstruction)) {
    selectedInstruction = items.length > 0 ? (items.find((i) => i.id === llmConfig.active_id) || items[0]).id : null;
  }
  fillList($('instruction-list'), items, instructionItem);
  const chosen = items.find((i) => i.id === selectedInstruction);
  $('instruction-editor').hidden = !chosen;
  if (chosen) {
    $('instruction-name-input').value = chosen.name || '';
    $('instruction-text').value = chosen.text || '';
    $('activate-instruction').disabled = chosen.id === llmConfig.active_id;
    $('activate-instruction').textContent = chosen.id === llmConfig.active_id ? 'In use' : 'Use this one';
  }
}

function renderLlmChoice() {
  const models = llmConfig.installed_models || [];
  const chosen = llmConfig.model && models.includes(llmConfig.model);
  fillSelect($('llm-select'), models, (m) => [m, m, false, m === llmConfig.model], 'None installed',
             chosen ? [] : [new Option('Choose…', '', true, true)]);
  $('process-switch').checked = !!llmConfig.process_enabled;
}

async function loadProcessing() {
  try {
    llmConfig = await call('Could not read the post-processing settings', 'get_llm_config');
    renderLlmChoice();
    renderInstructions();
  } catch (_) { /* shown */ }
}

async function onProcessSwitch() {
  const on = $('process-switch').checked;
  try {
    await call('Could not switch post-processing', 'set_process_enabled', on);
    if (llmConfig) llmConfig.process_enabled = on;
    showResult('process-result', '', true);
  } catch (err) {
    $('process-switch').checked = !on;
    showResult('process-result', messageOf(err), false);
  }
}

async function onLlmChange() {
  const name = $('llm-select').value;
  if (name) await useLlm(name);
}

async function useLlm(name) {
  try {
    await call('Could not choose the language model', 'set_llm_model', name);
    if (llmConfig) llmConfig.model = name;
    showResult('process-result', `Loading ${name}…`, true);
  } catch (err) {
    showResult('process-result', messageOf(err), false);
  }
}

// Runs one instruction operation, shows its outcome beside the editor and redraws the list
// (an answer with an error is shown as it is, and the list stays). `shown` turns the answer
// into the text shown on success.
async function instructionAction(failure, operation, args, shown) {
  try {
    const result = await call(failure, operation, ...args);
    if (result && result.error) {
      showResult('instruction-result', result.error, false);
      return;
    }
    showResult('instruction-result', shown(result), true);
  } catch (err) {
    showResult('instruction-result', messageOf(err), false);
  }
  await loadProcessing();
}

async function onSaveInstruction() {
  const id = selectedInstruction;
  if (id === null) return;
  await instructionAction('Could not save the instruction', 'save_llm_instruction',
                          [id, $('instruction-name-input').value, $('instruction-text').value], () => 'Saved');
}

async function onAddInstruction() {
  await instructionAction('Could not add an instruction', 'add_llm_instruction', [], (added) => {
    if (added && added.id) selectedInstruction = added.id;
    return '';
  });
}

async function onDeleteInstruction() {
  const id = selectedInstruction;
  if (id === null) return;
  await instructionAction('Could not delete the instruction', 'delete_llm_instruction', [id], () => {
    selectedInstruction = null;
    return 'Deleted';
  });
}

async function onActivateInstruction() {
  const id = selectedInstruction;
  if (id === null) return;
  await instructionAction('Could not choose the instruction', 'set_active_instruction', [id], () => '');
}

// ---- about -------------------------------------------------------------------------------

async function onCheckUpdate() {
  const btn = $('check-update');
  btn.disabled = true;
  showResult('update-result', 'Checking…', true);
  try {
    const r = await call('Could not check for updates', 'check_update');
    const out = $('update-result');
    if (!r || r.latest === null || r.latest === undefined) {
      if (r && r.update_available) {
        showResult('update-result', 'A new version is available. ', true);
        appendDownloadLink(out);
      } else {
        showResult('update-result', 'The update check failed. Try again later.', false);
      }
    } else if (r.update_available) {
      showResult('update-result', `Version ${r.latest} is available. `, true);
      appendDownloadLink(out);
    } else {
      showResult('update-result', `You are up to date (${r.current}).`, true);
    }
  } catch (err) {
    showResult('update-result', 'The update check failed. Try again later.', false);
  } finally {
    btn.disabled = false;
  }
}

function appendDownloadLink(out) {
  const link = el('a', 'link', 'Open the download page');
  link.href = '#';
  link.id = 'download-link';
  link.addEventListener('click', (e) => {
    e.preventDefault();
    call('Could not open the download page', 'open_download_page').catch(ignore);
  });
  out.append(link);
}

let stars = 0;

function renderStars() {
  for (const s of document.querySelectorAll('.star')) {
    const on = Number(s.dataset.value) <= stars;
    s.classList.toggle('on', on);
    s.setAttribute('aria-checked', Number(s.dataset.value) === stars ? 'true' : 'false');
  }
}

async function onSendFeedback() {
  const btn = $('send-feedback');
  btn.disabled = true;
  showResult('feedback-result', 'Sending…', true);
  try {
    const r = await call('Could not send the feedback', 'send_feedback', stars || null, $('feedback-comment').value);
    if (r && r.ok) {
      showResult('feedback-result', 'Thank you! Your feedback was sent.', true);
      $('feedback-comment').value = '';
      stars = 0;
      renderStars();
    } else {
      showResult('feedback-result', `Sending failed: ${(r && r.error) || 'unknown error'}`, false);
    }
  } catch (err) {
    showResult('feedback-result', `Sending failed: ${messageOf(err)}`, false);
  } finally {
    btn.disabled = false;
  }
}

// ---- hotkey and dictation options ---------------------------------------------------------

// Shows a combination ("Ctrl+Alt+H") as keycaps, in the hint and in the Hotkey card.
function showHotkey(label) {
  for (const id of ['hotkey-label', 'hotkey-keys']) {
    $(id).replaceChildren(...String(label).split('+').map((k) => el('kbd', '', k)));
  }
}

function showHotkeyMode(mode) {
  const hint = document.querySelector('.hint');
  if (hint && hint.firstChild && hint.firstChild.nodeType === Node.TEXT_NODE) {
    hint.firstChild.textContent = mode === 'hold' ? 'or hold ' : 'or press ';
  }
}

function fillDictationOptions(options) {
  showHotkey(options.label);
  showHotkeyMode(options.hotkey_mode);
  $('hotkey-mode').value = options.hotkey_mode;
  $('terminal-paste-switch').checked = !!options.terminal_paste;
  $('space-between-switch').checked = !!options.space_between_dictations;
  $('spoken-commands-switch').checked = !!options.spoken_commands;
  $('quiet-media-switch').checked = !!options.quiet_media;
  fillSwitchLanguages(options.switch_languages);
  // Ticked languages the speech model cannot take: said here, with the model to get instead.
  const problem = typeof options.switch_languages_problem === 'string' ? options.switch_languages_problem : '';
  $('switch-languages-problem').textContent = problem;
  $('switch-languages-problem').hidden = !problem;
  showLanguageHotkey(options.language_hotkey_label);
  // The saved language hotkey could not be had at start: the reason, until another is chosen.
  if (options.language_hotkey_error) showResult('language-hotkey-result', options.language_hotkey_error, false);
  $('auto-stop-switch').checked = !!options.auto_stop;
  // A hand-set wait between whole seconds shows as the nearest one the list offers.
  $('auto-stop-seconds').value = String(Math.min(10, Math.max(1, Math.round(Number(options.auto_stop_seconds) || 3))));
  $('auto-stop-seconds').disabled = !options.auto_stop;
  $('live-text-switch').checked = !!options.live_text;
  $('restore-clipboard-switch').checked = !!options.restore_clipboard;
  $('keep-recording-switch').checked = options.keep_last_recording !== false;
  $('sound-cues-switch').checked = !!options.sound_cues;
  $('cue-volume').value = String(Math.round(Number(options.cue_volume) * 100));
  $('cue-volume').disabled = !options.sound_cues;
}

async function loadDictationOptions() {
  try {
    fillDictationOptions(await window.api.get_dictation_options());
  } catch (_) { /* the defaults stay shown; changing one says what went wrong */ }
}

// Keeping VESK running with the window closed, and starting it at login.
function fillBackgroundOptions(options) {
  $('keep-running-switch').checked = !!options.keep_running;
  $('start-at-login-switch').checked = !!options.start_at_login;
  // Closing only hides the window then: Quit ends VESK.
  $('quit-btn').hidden = !options.keep_running;
}

async function loadBackgroundOptions() {
  try {
    fillBackgroundOptions(await window.api.get_background_options());
  } catch (_) { /* the switches stay off; changing one says what went wrong */ }
}

// Changes of settings go to the host one after another, in the order the user made them: the
// host answers calls side by side, so two quick clicks sent together could be stored the older
// last. Only the answer to the newest change is shown, so a box ticked while an older change
// was on its way stays ticked.
function changesInOrder() {
  let last = Promise.resolve();
  let waiting = 0;
  return (send, show, fail) => {
    waiting += 1;
    last = last.then(async () => {
      try {
        const answer = await send();
        if (waiting === 1) show(answer);
      } catch (err) {
        fail(err);
      } finally {
        waiting -= 1;
      }
    });
    return last;
  };
}

const backgroundChanges = changesInOrder();

function setBackgroundOption(name, value) {
  return backgroundChanges(() => window.api.set_background_option(name, value), (options) => {
    fillBackgroundOptions(options);
    showResult('background-result', '', true);
  }, (err) => {
    showResult('background-result', `Not saved: ${messageOf(err)}`, false);
    loadBackgroundOptions();
  });
}

const dictationChanges = changesInOrder();

// `resultId`: where a refusal is told, in the card of the switch.
function setOption(name, value, resultId = 'options-result') {
  return dictationChanges(() => window.api.set_dictation_option(name, value), (options) => {
    fillDictationOptions(options);
    showResult(resultId, '', true);
  }, (err) => {
    showResult(resultId, `Not saved: ${messageOf(err)}`, false);
    loadDictationOptions();
  });
}

// ---- your words ----------------------------------------------------------------------------

function replacementRow(heard, written) {
  const row = el('div', 'replacement-row');
  const input = (className, placeholder, value) => {
    const i = el('input', `input ${className}`);
    i.placeholder = placeholder;
    i.value = value || '';
    i.spellcheck = false;
    i.setAttribute('data-no-drag', '');
    return i;
  };
  const remove = el('button', 'small-btn danger remove-replacement', '×');
  remove.title = 'Remove this replacement';
  remove.addEventListener('click', () => { row.remove(); yourWordsEdited = true; });
  row.append(input('heard', 'When the text says', heard), el('span', 'arrow', '→'),
    input('written', 'write', written), remove);
  return row;
}

// Edits not saved yet: a read of the files (a hand edit shown when the window comes back)
// never replaces them.
let yourWordsEdited = false;

function fillYourWords(words) {
  yourWordsEdited = false;
  $('dictionary-text').value = (words.terms || []).join('\n');
  $('replacement-list').replaceChildren(...(words.replacements || []).map((r) => replacementRow(r.heard, r.written)));
}

async function loadYourWords() {
  if (yourWordsEdited) return;
  try {
    fillYourWords(await window.api.get_your_words());
  } catch (err) {
    showResult('your-words-result', `Your words could not be read: ${messageOf(err)}`, false);
  }
}

function onAddReplacement() {
  const row = replacementRow('', '');
  $('replacement-list').append(row);
  yourWordsEdited = true;
  row.querySelector('.heard').focus();
}

// Rows left wholly empty are dropped; what the program refuses stays in the page, with the
// reason, for the user to correct.
async function onSaveYourWords() {
  const terms = $('dictionary-text').value.split('\n');
  const replacements = [...document.querySelectorAll('#replacement-list .replacement-row')]
    .map((r) => ({ heard: r.querySelector('.heard').value, written: r.querySelector('.written').value }))
    .filter((r) => r.heard.trim() || r.written.trim());
  const btn = $('save-your-words');
  btn.disabled = true;
  try {
    fillYourWords(await window.api.save_your_words(terms, replacements));
    showResult('your-words-result', 'Saved \u2014 the next dictation uses them', true);
  } catch (err) {
    showResult('your-words-result', `Not saved: ${messageOf(err)}`, false);
  } finally {
    btn.disabled = false;
  }
}

// The X keysym name of a key the page saw, from its position code; nothing for a modifier.
const KEY_NAMES = {
  Space: 'space', Enter: 'Return', Tab: 'Tab', Backspace: 'BackSpace', Insert: 'Insert', Delete: 'Delete',
  Home: 'Home', End: 'End', PageUp: 'Prior', PageDown: 'Next', ArrowUp: 'Up', ArrowDown: 'Down',
  ArrowLeft: 'Left', ArrowRight: 'Right', Pause: 'Pause', ScrollLock: 'Scroll_Lock', PrintScreen: 'Print',
  Minus: 'minus', Equal: 'equal', BracketLeft: 'bracketleft', BracketRight: 'bracketright',
  Backslash: 'backslash', Semicolon: 'semicolon', Quote: 'apostrophe', Comma: 'comma', Period: 'period',
  Slash: 'slash', Backquote: 'grave', Escape: 'Escape', Menu: 'Menu',
};
const MODIFIER_CODES = {
  ControlLeft: 'ctrl', ControlRight: 'ctrl', ShiftLeft: 'shift', ShiftRight: 'shift',
  AltLeft: 'alt', AltRight: 'alt', MetaLeft: 'super', MetaRight: 'super', OSLeft: 'super', OSRight: 'super',
};

function keyName(event) {
  const code = event.code || '';
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1].toLowerCase();
  if ((m = /^Digit([0-9])$/.exec(code))) return m[1];
  if ((m = /^Numpad([0-9])$/.exec(code))) return `KP_${m[1]}`;
  if (/^F[0-9]{1,2}$/.test(code)) return code;
  return KEY_NAMES[code] || event.key || code;
}

// The modifiers of a combination in their fixed order, from the modifier keys seen going down.
const MODIFIER_ORDER = ['ctrl', 'shift', 'alt', 'super'];

function inModifierOrder(mods) {
  return MODIFIER_ORDER.filter((m) => mods.has(m));
}

// Recording the next combination pressed in the page: any key with its modifiers, or two or
// more modifiers let go without a key. Escape alone stops listening.
// `target`: the Change button, the line for its result and what to do with the combination
// (the dictation hotkey's or the language hotkey's).
let hotkeyCapture = null;

const DICTATION_HOTKEY = { button: 'hotkey-change', result: 'hotkey-result', apply: (combo) => applyHotkey(combo) };
const LANGUAGE_HOTKEY = { button: 'language-hotkey-change', result: 'language-hotkey-result', apply: (combo) => applyLanguageHotkey(combo) };

function stopHotkeyCapture() {
  if (!hotkeyCapture) return;
  window.removeEventListener('keydown', hotkeyCapture.down, true);
  window.removeEventListener('keyup', hotkeyCapture.up, true);
  window.removeEventListener('blur', hotkeyCapture.blur);
  $(hotkeyCapture.target.button).classList.remove('listening');
  $(hotkeyCapture.target.button).textContent = 'Change';
  hotkeyCapture = null;
}

async function applyLanguageHotkey(combo) {
  stopHotkeyCapture();
  showResult('language-hotkey-result', combo ? 'Setting the language hotkey…' : '', true);
  try {
    const answer = await window.api.set_language_hotkey(combo);
    showLanguageHotkey(answer.language_hotkey_label);
    if (!answer.ok) {
      showResult('language-hotkey-result', answer.error, false);
    } else if (answer.language_hotkey_label) {
      showResult('language-hotkey-result', `${answer.language_hotkey_label} switches between the ticked languages`, true);
    } else {
      showResult('language-hotkey-result', 'No language hotkey', true);
    }
  } catch (err) {
    showResult('language-hotkey-result', `Could not change the language hotkey: ${messageOf(err)}`, false);
  }
}

async function applyHotkey(combo) {
  stopHotkeyCapture();
  showResult('hotkey-result', 'Setting the new hotkey…', true);
  try {
    const answer = await window.api.set_hotkey(combo);
    showHotkey(answer.label);
    if (answer.ok) {
      showResult('hotkey-result', `The hotkey is now ${answer.label}`, true);
      const warning = $('hotkey-warning');
      if (warning) warning.remove();
      document.querySelector('.hint').style.display = '';
    } else {
      showResult('hotkey-result', answer.error, false);
    }
  } catch (err) {
    showResult('hotkey-result', `Could not change the hotkey: ${messageOf(err)}`, false);
  }
}

function startHotkeyCapture(target) {
  if (hotkeyCapture) {
    const same = hotkeyCapture.target === target;
    showResult(hotkeyCapture.target.result, '', true);
    stopHotkeyCapture();
    if (same) return;
  }
  const held = new Set();
  let peak = [];
  const down = (event) => {
    event.preventDefault();
    event.stopPropagation();
    const modifier = MODIFIER_CODES[event.code];
    if (modifier) {
      held.add(modifier);
      if (held.size > peak.length) peak = [...held];
      return;
    }
    // The modifier keys the page saw go down, not the event's flags: a keymap may tie a
    // modifier bit to another key (Meta on Alt's bit), or a bit may be latched, and neither
    // is a key the user pressed for the combination.
    const mods = inModifierOrder(held);
    if (event.code === 'Escape' && mods.length === 0) {
      stopHotkeyCapture();
      showResult(target.result, 'The hotkey was not changed', true);
      return;
    }
    target.apply([...mods, keyName(event)].join('+'));
  };
  const up = (event) => {
    event.preventDefault();
    const modifier = MODIFIER_CODES[event.code];
    if (!modifier) return;
    held.delete(modifier);
    if (held.size === 0 && peak.length >= 2) {
      target.apply(inModifierOrder(new Set(peak)).join('+'));
    } else if (held.size === 0) {
      peak = [];
    }
  };
  // A modifier let go while another window had the keyboard is not held any more.
  const blur = () => { held.clear(); peak = []; };
  hotkeyCapture = { down, up, blur, target };
  window.addEventListener('keydown', down, true);
  window.addEventListener('keyup', up, true);
  window.addEventListener('blur', blur);
  $(target.button).classList.add('listening');
  $(target.button).textContent = 'Press keys…';
  showResult(target.result, 'Press the new combination (Escape to keep the current one)', true);
}

// ---- wiring ------------------------------------------------------------------------------

function ignore() {}

$('min-btn').addEventListener('click', () => call('Could not minimise', 'minimize_window').catch(ignore));
$('close-btn').addEventListener('click', () => call('Could not close', 'close_window').catch(ignore));
$('quit-btn').addEventListener('click', () => call('Could not quit', 'quit_app').catch(ignore));
// The Dictate tab's index: each entry brings its section to the top.
for (const chip of document.querySelectorAll('#dictate-index .chip')) {
  chip.addEventListener('click', () => $(chip.dataset.section).scrollIntoView({ block: 'start', behavior: 'smooth' }));
}
$('record-btn').addEventListener('click', () => call('Could not start or stop recording', 'toggle_recording').catch(ignore));
$('error-dismiss').addEventListener('click', () => { $('error-banner').hidden = true; });
$('missing-model').addEventListener('click', () => { downloadMissingModel(); });
$('vad-get').addEventListener('click', () => { getVoiceActivity(); });
$('open-models-folder').addEventListener('click', () => { openModelsFolder(); });
$('notice-dismiss').addEventListener('click', () => { $('notice-banner').hidden = true; $('notice-text').textContent = ''; });
$('model-select').addEventListener('change', onModelChange);
$('language-select').addEventListener('change', onLanguageChange);
$('compute-select').addEventListener('change', onComputeChange);
$('device-select').addEventListener('change', onDeviceChange);
$('clear-history').addEventListener('click', onClearHistory);
$('clear-history-yes').addEventListener('click', onClearHistoryConfirmed);
$('clear-history-no').addEventListener('click', () => { $('clear-history-confirm').hidden = true; });
$('process-switch').addEventListener('change', onProcessSwitch);
$('llm-select').addEventListener('change', onLlmChange);
$('save-instruction').addEventListener('click', onSaveInstruction);
$('add-instruction').addEventListener('click', onAddInstruction);
$('delete-instruction').addEventListener('click', onDeleteInstruction);
$('activate-instruction').addEventListener('click', onActivateInstruction);
$('check-update').addEventListener('click', onCheckUpdate);
$('send-feedback').addEventListener('click', onSendFeedback);
$('hotkey-change').addEventListener('click', () => startHotkeyCapture(DICTATION_HOTKEY));
$('language-hotkey-change').addEventListener('click', () => startHotkeyCapture(LANGUAGE_HOTKEY));
$('language-hotkey-off').addEventListener('click', () => applyLanguageHotkey(''));
$('hotkey-mode').addEventListener('change', () => { setOption('hotkey_mode', $('hotkey-mode').value, 'hotkey-mode-result'); showHotkeyMode($('hotkey-mode').value); });
$('terminal-paste-switch').addEventListener('change', () => setOption('terminal_paste', $('terminal-paste-switch').checked, 'paste-result'));
$('space-between-switch').addEventListener('change', () => setOption('space_between_dictations', $('space-between-switch').checked, 'paste-result'));
$('quiet-media-switch').addEventListener('change', () => setOption('quiet_media', $('quiet-media-switch').checked));
$('spoken-commands-switch').addEventListener('change', () => setOption('spoken_commands', $('spoken-commands-switch').checked, 'your-words-result'));
$('keep-running-switch').addEventListener('change', () => setBackgroundOption('keep_running', $('keep-running-switch').checked));
$('start-at-login-switch').addEventListener('change', () => setBackgroundOption('start_at_login', $('start-at-login-switch').checked));
$('add-replacement').addEventListener('click', onAddReplacement);
$('your-words-section').addEventListener('input', (e) => {
  if (e.target.id !== 'spoken-commands-switch') yourWordsEdited = true;
});
window.addEventListener('focus', loadYourWords);
$('save-your-words').addEventListener('click', onSaveYourWords);
$('auto-stop-switch').addEventListener('change', () => setOption('auto_stop', $('auto-stop-switch').checked));
$('auto-stop-seconds').addEventListener('change', () => setOption('auto_stop_seconds', Number($('auto-stop-seconds').value)));
$('live-text-switch').addEventListener('change', () => setOption('live_text', $('live-text-switch').checked));
$('restore-clipboard-switch').addEventListener('change', () => setOption('restore_clipboard', $('restore-clipboard-switch').checked, 'paste-result'));
$('keep-recording-switch').addEventListener('change', () => setOption('keep_last_recording', $('keep-recording-switch').checked));
$('sound-cues-switch').addEventListener('change', () => setOption('sound_cues', $('sound-cues-switch').checked));
$('cue-volume').addEventListener('change', () => setOption('cue_volume', Number($('cue-volume').value) / 100));
for (const t of document.querySelectorAll('.tab')) t.addEventListener('click', () => showTab(t.dataset.tab));
for (const s of document.querySelectorAll('.star')) {
  s.addEventListener('click', () => { stars = stars === Number(s.dataset.value) ? 0 : Number(s.dataset.value); renderStars(); });
}

async function showVersion() {
  try {
    const version = await window.api.get_version();
    if (version) {
      $('version').textContent = `VESK ${version}`;
      $('about-version').textContent = `VESK ${version}`;
    }
  } catch (_) { /* the name alone is fine */ }
}

// How the hotkey and the paste work on this desktop, and what the desktop asks the user now:
// read at load, then pushed by the program whenever the desktop's answer changes.
function setDesktopMethods(m) {
  if (typeof m === 'string') {
    try { m = JSON.parse(m); } catch (_) { return; }
  }
  if (!m) return;
  if (m.hotkey) $('hotkey-method').textContent = m.hotkey;
  if (m.paste) $('paste-method').textContent = m.paste;
  const asking = typeof m.asking === 'string' ? m.asking : '';
  $('desktop-asking-text').textContent = asking;
  $('desktop-asking').hidden = !asking;
  $('ask-desktop-again').hidden = !m.ask_again;
}
window.setDesktopMethods = setDesktopMethods;

async function askDesktopAgain() {
  try {
    const r = await window.api.ask_desktop_again();
    if (r && r.ok === false && r.error) showNotice(r.error);
  } catch (_) { /* the page shows the methods as they are */ }
}
window.askDesktopAgain = askDesktopAgain;
$('ask-desktop-again').addEventListener('click', askDesktopAgain);

async function showDesktopMethods() {
  try {
    setDesktopMethods(await window.api.get_desktop_methods());
  } catch (_) { /* the dashes stay */ }
}

loadSpeechSettings();
loadVoiceActivity();
loadDictationOptions();
loadYourWords();
loadBackgroundOptions();
showNewestTranscription();
showVersion();
showDesktopMethods();
