// The installation wizard's browser steps: the manifests of Chrome, Chromium and Firefox, and the
// extension packages.
import { kDefaultFirefoxId, kSampleChromeId, showsManifestButton } from '../lib/install.js';
import { ActionButton, Badge, BrowserBadge, StepError } from './parts.jsx';

const kChromeExtensionsPage = 'chrome://extensions';
const kFirefoxDebuggingPage = 'about:debugging#/runtime/this-firefox';

function ManifestBlock({ browserType, label, flag, id, state, actions }) {
  const { flags, status, loading, busyAction } = state;
  return (
    <>
      <Badge ok={flags[flag]} yes="Configured" no="Not Configured" />
      {!flags[flag] && showsManifestButton(status, label) && (
        <ActionButton
          label={`Setup ${label} Manifest`}
          busyLabel="Configuring..."
          loading={(loading && busyAction === browserType) || loading}
          disabled={!id.trim()}
          onClick={() => actions.manifest(browserType, label, flag, id)}
        />
      )}
    </>
  );
}

export function ChromeStep({ state, actions }) {
  const { status, chromeId, error } = state;
  return (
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
            onInput={(e) => actions.dispatch({ type: 'id-typed', field: 'chromeId', value: e.currentTarget.value })}
          />
          <ManifestBlock
            browserType="chrome"
            label="Chrome"
            flag="chrome"
            id={chromeId}
            state={state}
            actions={actions}
          />
        </div>
      </div>
      <div class="browser-section">
        <div class="browser-header">
          <h4>Chromium</h4>
          <BrowserBadge status={status} name="Chromium" />
        </div>
        <div class="manifest-config">
          <ManifestBlock
            browserType="chromium"
            label="Chromium"
            flag="chromium"
            id={chromeId}
            state={state}
            actions={actions}
          />
        </div>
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
      <StepError error={error} />
    </div>
  );
}

export function FirefoxStep({ state, actions }) {
  const { status, firefoxId, error } = state;
  return (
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
            onInput={(e) => actions.dispatch({ type: 'id-typed', field: 'firefoxId', value: e.currentTarget.value })}
          />
          <ManifestBlock
            browserType="firefox"
            label="Firefox"
            flag="firefox"
            id={firefoxId}
            state={state}
            actions={actions}
          />
        </div>
      </div>
      <div class="step-info">
        <h4>About Firefox Extension IDs:</h4>
        <p>
          Firefox extension IDs are typically in email format (e.g., extension@example.com) and are defined in the
          extension's manifest.json file.
        </p>
      </div>
      <StepError error={error} />
    </div>
  );
}

export function ExtensionsStep({ state, actions }) {
  const { flags, status, loading, error } = state;
  return (
    <div class="setup-step-content">
      <p class="step-description">
        Extract the bundled browser extension files to your data directory for manual installation in your browsers.
      </p>
      <div class="install-section">
        <div class="install-status">
          <Badge ok={flags.extensions} yes="Extracted" no="Not Extracted" />
        </div>
        {!flags.extensions ? (
          <ActionButton
            label="Extract Extension Files"
            busyLabel="Extracting..."
            loading={loading}
            onClick={actions.extract}
          />
        ) : (
          <ActionButton label="Open Extensions Folder" loading={loading} secondary onClick={actions.openFolder} />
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
      <StepError error={error} />
    </div>
  );
}
