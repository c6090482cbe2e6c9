// The installation wizard: the native-messaging host, the user services, the browsers' manifests
// and the extension packages, each step calling the installation commands and showing their status;
// when an older installation is found it first offers to replace it. The wizard itself writes nothing.
import { useEffect, useState } from 'preact/hooks';
import { Wizard } from '../setup/Wizard.jsx';
import { Check, CircleAlert, Trash2, X } from '../icons.js';
import { invoke } from '../lib/bridge.js';
import {
  browserBadge,
  completionSummary,
  flagsFromStatus,
  kDefaultFirefoxId,
  kSampleChromeId,
  nextDisabled,
  showsManifestButton,
  wizardSteps,
} from '../lib/install.js';
import './install.css';

const kChromeExtensionsPage = 'chrome://extensions';
const kFirefoxDebuggingPage = 'about:debugging#/runtime/this-firefox';

// The summary's status words as icons.
const kStatusIcons = { done: Check, warning: CircleAlert, close: X, remove: Trash2 };

function StatusIcon({ word, size = 16 }) {
  const Icon = kStatusIcons[word];
  return (
    <span class="summary-check" data-status={word}>
      <Icon size={size} />
    </span>
  );
}

function Badge({ ok, yes, no }) {
  return <span class={`status-badge ${ok ? 'success' : 'pending'}`}>{ok ? yes : no}</span>;
}

function BrowserBadge({ status, name }) {
  const badge = browserBadge(status, name);
  if (!badge) return null;
  return (
    <span class="browser-status">
      <span class={`browser-indicator ${badge.installed ? 'installed' : 'not-installed'}`}>{badge.text}</span>
    </span>
  );
}

function ActionButton({ label, busyLabel, loading, disabled, secondary, onClick }) {
  return (
    <button type="button" class={`setup-action-button${secondary ? ' secondary' : ''}`} disabled={loading || disabled} onClick={onClick}>
      {loading && busyLabel ? busyLabel : label}
    </button>
  );
}

export function InstallWizard({ onCompleted }) {
  const [current, setCurrent] = useState(0);
  const [status, setStatus] = useState(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState(null);
  const [upgrade, setUpgrade] = useState(false);
  const [previous, setPrevious] = useState(null);
  const [previousRemoved, setPreviousRemoved] = useState(false);
  const [chromeId, setChromeId] = useState('');
  const [firefoxId, setFirefoxId] = useState(kDefaultFirefoxId);
  const [flags, setFlags] = useState(flagsFromStatus(null, {}));
  const [busyAction, setBusyAction] = useState(null);

  const turnOn = (name) => setFlags((f) => ({ ...f, [name]: true }));
  const refresh = async () => {
    try {
      const record = await invoke('get_setup_status');
      setStatus(record);
      setFlags((f) => flagsFromStatus(record, f));
    } catch (e) {
      setError(`Failed to load setup status: ${e}`);
    }
  };

  useEffect(() => {
    (async () => {
      try {
        if ((await invoke('needs_upgrade')) === true) {
          setUpgrade(true);
          setPrevious(await invoke('detect_previous_installation'));
        }
      } catch {
        // Without an answer the wizard installs afresh.
      }
    })();
    refresh();
  }, []);

  // The frame of every action: busy, error cleared, the steps in order, busy off; a failure keeps
  // what the steps before it turned on.
  const run = (name, prefix, steps) => async () => {
    setLoading(true);
    setBusyAction(name);
    setError(null);
    try {
      await steps();
    } catch (e) {
      setError(`${prefix}${e}`);
    }
    setLoading(false);
    setBusyAction(null);
  };

  const replace = run('replace', 'Reinstall failed: ', async () => {
    await invoke('remove_previous_installation');
    await invoke('install_native_host');
    turnOn('nativeHost');
    await invoke('extract_extensions');
    turnOn('extensions');
    setPreviousRemoved(true);
    await refresh();
    setCurrent(2);
  });
  const installHost = run('host', 'Failed to install native host: ', async () => {
    await invoke('install_native_host');
    turnOn('nativeHost');
    await refresh();
  });
  const installServices = run('services', 'Failed to install services: ', async () => {
    await invoke('install_services');
    turnOn('services');
    await refresh();
  });
  const manifest = (browserType, label, flag, id) =>
    run(browserType, `Failed to setup ${label} manifest: `, async () => {
      await invoke('setup_browser_manifest', { browserType, extensionId: id.trim() });
      turnOn(flag);
      await refresh();
    });
  const extract = run('extract', 'Failed to extract extensions: ', async () => {
    await invoke('extract_extensions');
    turnOn('extensions');
    await refresh();
  });
  const openFolder = async () => {
    try {
      await invoke('open_extensions_folder');
    } catch (e) {
      setError(`Failed to open extensions folder: ${e}`);
    }
  };
  const finish = async () => {
    setLoading(true);
    try {
      await invoke('mark_setup_complete');
      await invoke('cleanup_appimage').catch(() => {});
      onCompleted();
    } catch (e) {
      setError(`Failed to complete setup: ${e}`);
    }
    setLoading(false);
  };

  const errorBox = error && <div class="setup-error">{error}</div>;
  const busy = (name) => loading && busyAction === name;
  const manifestBlock = (browserType, label, flag, id) => (
    <>
      <Badge ok={flags[flag]} yes="Configured" no="Not Configured" />
      {!flags[flag] && showsManifestButton(status, label) && (
        <ActionButton
          label={`Setup ${label} Manifest`}
          busyLabel="Configuring..."
          loading={busy(browserType) || loading}
          disabled={!id.trim()}
          onClick={manifest(browserType, label, flag, id)}
        />
      )}
    </>
  );

  const contents = {
    Reinstall: (
      <div class="setup-step-content">
        <p class="step-description" style={{ fontSize: '1rem', lineHeight: 1.7 }}>
          You are about to re-install Hollistern.
        </p>
        <div class="step-info step-info-keep">
          <h4>What stays intact:</h4>
          <ul>
            <li>Your enclave's original 2 passphrases</li>
            <li>Your passphrase-derived passwords, TOTP accounts, and passkeys</li>
            <li>Your enclave configuration and keyring data</li>
          </ul>
          <p>
            To fully reset your passphrases and start from scratch, go to
            <strong> Settings → Danger Zone → Reset to Initialization</strong> after setup.
          </p>
        </div>
        <div class="step-info">
          <h4>What this does:</h4>
          <p>
            Replaces the Hollistern Authenticator binaries and browser integration files with the verified version from
            this AppImage. This ensures you are running trusted, uncompromised code.
          </p>
        </div>
        {previous && (
          <div class="install-section">
            <div class="install-status">
              <span class="status-badge pending">Installed: {previous.installed_version || 'unknown'}</span>
              <span class="status-badge success">New: {previous.current_version}</span>
            </div>
            {previousRemoved ? (
              <span class="status-badge success">Previous binaries removed — ready to install</span>
            ) : (
              <ActionButton label="Replace & Continue" busyLabel="Replacing..." loading={loading} onClick={replace} />
            )}
          </div>
        )}
        {errorBox}
      </div>
    ),
    'Native Host': (
      <div class="setup-step-content">
        <p class="step-description">
          The native messaging host allows the browser extension to communicate securely with the Hollistern Authenticator
          app.
        </p>
        <div class="install-section">
          <div class="install-status">
            <Badge ok={flags.nativeHost} yes="Installed" no="Not Installed" />
          </div>
          {status?.native_host_path && <div class="install-path">{status.native_host_path}</div>}
          {!flags.nativeHost && (
            <ActionButton label="Install Native Host" busyLabel="Installing..." loading={loading} onClick={installHost} />
          )}
        </div>
        <div class="step-info">
          <h4>What this does:</h4>
          <ul>
            <li>Copies the native host binary to ~/.local/bin/</li>
            <li>Makes it executable for browser communication</li>
            <li>Required for WebAuthn and password generation</li>
          </ul>
        </div>
        {errorBox}
      </div>
    ),
    Services: (
      <div class="setup-step-content">
        <p class="step-description">
          Install Hollistern as systemd user services so the enclave and app start automatically at login and restart on
          crash — no manual launch needed.
        </p>
        <div class="install-section">
          <div class="install-status">
            <Badge ok={flags.services} yes="Installed" no="Not Installed" />
          </div>
          {!flags.services && (
            <ActionButton label="Install Services" busyLabel="Installing..." loading={loading} onClick={installServices} />
          )}
          {flags.services && (
            <div class="install-status">
              <span class="status-badge success">tarnwick-enclave.service</span>
              <span class="status-badge success">hollistern.service</span>
            </div>
          )}
        </div>
        <div class="step-info">
          <h4>What this does:</h4>
          <ul>
            <li>Copies the enclave binary to ~/.local/bin/</li>
            <li>Writes service files to ~/.config/systemd/user/</li>
            <li>Enables auto-start at every graphical session login</li>
            <li>Enables loginctl linger so services start before interactive login</li>
          </ul>
          <p class="step-info-note">
            Requires running from the AppImage. You can skip this step and install services later via
            scripts/install-linux-service.sh.
          </p>
        </div>
        {errorBox}
      </div>
    ),
    'Chrome/Chromium': (
      <div class="setup-step-content">
        <p class="step-description">
          Configure the native messaging manifest for Chrome or Chromium browsers. You'll need your extension ID from{' '}
          {kChromeExtensionsPage} after loading the extension.
        </p>
        <div class="browser-section">
          <div class="browser-header">
            <h4>Google Chrome</h4>
            <BrowserBadge status={status} name="Chrome" />
          </div>
          <div class="manifest-config">
            <label for="chrome-extension-id">Chrome Extension ID:</label>
            <input
              id="chrome-extension-id"
              class="extension-id-input"
              placeholder={`e.g., ${kSampleChromeId}`}
              value={chromeId}
              onInput={(e) => setChromeId(e.currentTarget.value)}
            />
            {manifestBlock('chrome', 'Chrome', 'chrome', chromeId)}
          </div>
        </div>
        <div class="browser-section">
          <div class="browser-header">
            <h4>Chromium</h4>
            <BrowserBadge status={status} name="Chromium" />
          </div>
          <div class="manifest-config">{manifestBlock('chromium', 'Chromium', 'chromium', chromeId)}</div>
        </div>
        <div class="step-info">
          <h4>How to find your Extension ID:</h4>
          <ol>
            <li>Go to {kChromeExtensionsPage} in your browser</li>
            <li>Enable "Developer mode" (toggle in top-right)</li>
            <li>Load the Hollistern extension</li>
            <li>Copy the ID shown under the extension name</li>
          </ol>
        </div>
        {errorBox}
      </div>
    ),
    Firefox: (
      <div class="setup-step-content">
        <p class="step-description">
          Configure the native messaging manifest for Firefox browser. Firefox uses a different extension ID format.
        </p>
        <div class="browser-section">
          <div class="browser-header">
            <h4>Mozilla Firefox</h4>
            <BrowserBadge status={status} name="Firefox" />
          </div>
          <div class="manifest-config">
            <label for="firefox-extension-id">Firefox Extension ID:</label>
            <input
              id="firefox-extension-id"
              class="extension-id-input"
              placeholder={`e.g., ${kDefaultFirefoxId}`}
              value={firefoxId}
              onInput={(e) => setFirefoxId(e.currentTarget.value)}
            />
            {manifestBlock('firefox', 'Firefox', 'firefox', firefoxId)}
          </div>
        </div>
        <div class="step-info">
          <h4>About Firefox Extension IDs:</h4>
          <p>
            Firefox extension IDs are typically in email format (e.g., extension@example.com) and are defined in the
            extension's manifest.json file.
          </p>
        </div>
        {errorBox}
      </div>
    ),
    Extensions: (
      <div class="setup-step-content">
        <p class="step-description">
          Extract the bundled browser extension files to your data directory for manual installation in your browsers.
        </p>
        <div class="install-section">
          <div class="install-status">
            <Badge ok={flags.extensions} yes="Extracted" no="Not Extracted" />
          </div>
          {!flags.extensions ? (
            <ActionButton label="Extract Extension Files" busyLabel="Extracting..." loading={loading} onClick={extract} />
          ) : (
            <ActionButton label="Open Extensions Folder" loading={loading} secondary onClick={openFolder} />
          )}
        </div>
        {flags.extensions && (
          <div class="extracted-files">
            <h4>Extracted Files:</h4>
            {status?.chrome_extension_path && (
              <div class="file-entry">
                <span class="file-icon">Chrome/Chromium:</span> <code>{status.chrome_extension_path}</code>
              </div>
            )}
            {status?.firefox_extension_path && (
              <div class="file-entry">
                <span class="file-icon">Firefox:</span> <code>{status.firefox_extension_path}</code>
              </div>
            )}
          </div>
        )}
        <div class="step-info">
          <h4>Installing the Extensions:</h4>
          <div class="install-instructions">
            <p>
              <strong>For Chrome/Chromium:</strong>
            </p>
            <ol>
              <li>Go to {kChromeExtensionsPage}</li>
              <li>Enable "Developer mode"</li>
              <li>Drag and drop hollistern-chrome.zip onto the page</li>
              <li>Or click "Load unpacked" and select the extracted folder</li>
            </ol>
            <p>
              <strong>For Firefox:</strong>
            </p>
            <ol>
              <li>Go to {kFirefoxDebuggingPage}</li>
              <li>Click "Load Temporary Add-on..."</li>
              <li>Select hollistern-firefox.xpi</li>
            </ol>
          </div>
        </div>
        {errorBox}
      </div>
    ),
  };

  const summary = completionSummary(flags, status);
  contents.Complete = (
    <div class="setup-step-content">
      <div class="completion-summary">
        <div class="completion-icon">
          <StatusIcon word={summary.icon} size={40} />
        </div>
        <h3>Setup Summary</h3>
        <div class="summary-list">
          {summary.items.map((item) => (
            <div key={item.label} class={`summary-item ${item.state}`}>
              <StatusIcon word={item.word} />
              <span>{item.label}</span>
            </div>
          ))}
        </div>
        <p class="completion-note">
          {flags.nativeHost
            ? 'Setup is complete! You can now use Hollistern with your browsers.'
            : 'Please complete at least the native host installation to use Hollistern.'}
        </p>
      </div>
      {errorBox}
    </div>
  );

  const steps = wizardSteps(upgrade).map((step) => ({ ...step, content: contents[step.title] }));
  const index = Math.min(current, steps.length - 1);
  return (
    <Wizard
      steps={steps}
      current={index}
      onNext={() => setCurrent((i) => Math.min(i + 1, steps.length - 1))}
      onPrevious={() => setCurrent((i) => Math.max(i - 1, 0))}
      onComplete={finish}
      nextDisabled={nextDisabled(steps[index].title, { upgrade, previousRemoved, nativeHost: flags.nativeHost })}
      lastStepLabel="Finish Setup"
      loading={loading}
    />
  );
}
