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

function setStatus(text, color) {
  $('status-text').textContent = text;
  $('status').dataset.color = color || '';
}

function fillText(el, text) {
  const has = typeof text === 'string' && text.length > 0;
  el.textContent = has ? text : 'Nothing yet';
  el.classList.toggle('empty', !has);
}

function setTranscription(raw, finalText, instructionName) {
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
}

function setRecordingState(recording) {
  const btn = $('record-btn');
  btn.classList.toggle('recording', !!recording);
  btn.setAttribute('aria-pressed', recording ? 'true' : 'false');
  $('record-label').textContent = recording ? 'Stop recording' : 'Start recording';
}

window.setStatus = setStatus;
window.setTranscription = setTranscription;
window.setRecordingState = setRecordingState;

// ---- speech settings ---------------------------------------------------------------------

function showModelResult(text, ok) {
  const el = $('model-result');
  el.textContent = text;
  el.classList.toggle('ok', ok);
  el.classList.toggle('bad', !ok);
  el.hidden = false;
}

function fillModels(config) {
  const select = $('model-select');
  select.replaceChildren();
  const models = config.installed_models || [];
  if (models.length === 0) {
    select.append(new Option('No model installed', ''));
    select.disabled = true;
    return;
  }
  for (const name of models) select.append(new Option(name, name, false, name === config.model));
  select.disabled = false;
}

function fillLanguages(languages, current) {
  const select = $('language-select');
  select.replaceChildren();
  for (const l of languages) select.append(new Option(l.name, l.code, false, l.code === current));
  select.disabled = languages.length === 0;
}

async function loadSpeechSettings() {
  let config = null;
  try {
    config = await call('Could not read the settings', 'get_config');
    fillModels(config);
    const keys = config.platform === 'darwin' ? ['⌘', 'Shift', 'Space'] : ['Ctrl', 'Space'];
    $('hotkey-label').replaceChildren(...keys.map((k) => {
      const kbd = document.createElement('kbd');
      kbd.textContent = k;
      return kbd;
    }));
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
    }
  } catch (err) {
    showModelResult(err && err.message ? err.message : String(err), false);
  } finally {
    select.disabled = false;
  }
}

async function onLanguageChange() {
  try {
    await call('Could not change the language', 'set_language', $('language-select').value);
  } catch (_) { /* shown */ }
}

// ---- wiring ------------------------------------------------------------------------------

function ignore() {}

$('min-btn').addEventListener('click', () => call('Could not minimise', 'minimize_window').catch(ignore));
$('close-btn').addEventListener('click', () => call('Could not close', 'close_window').catch(ignore));
$('record-btn').addEventListener('click', () => call('Could not start or stop recording', 'toggle_recording').catch(ignore));
$('error-dismiss').addEventListener('click', () => { $('error-banner').hidden = true; });
$('model-select').addEventListener('change', onModelChange);
$('language-select').addEventListener('change', onLanguageChange);

async function showVersion() {
  try {
    const version = await window.api.get_version();
    if (version) $('version').textContent = `VESK ${version}`;
  } catch (_) { /* the name alone is fine */ }
}

loadSpeechSettings();
showVersion();
