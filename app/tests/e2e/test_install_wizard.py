"""The installation wizard doing its work in the real window: against the test's own home it installs
the build's native host, writes the Chromium manifest for an extension id typed into the page, copies
the extension packages from a resource folder of fixtures and finishes; every step is captured in the
light theme and in the dark one."""
import json
import os
import tempfile
import unittest

from harness import ROOT, AppTestCase, wait_until

EXTENSION_ID = "abcdefghijklmnopabcdefghijklmnop"


def resource_settings():
    """A test settings file whose resource folder carries two small stand-in extension packages."""
    resources = tempfile.mkdtemp(prefix="resources-", dir=ROOT)
    os.makedirs(os.path.join(resources, "extensions"))
    for name, content in (("hollistern-chrome.zip", b"PK\x03\x04chrome"), ("hollistern-firefox.xpi", b"PK\x03\x04fx")):
        with open(os.path.join(resources, "extensions", name), "wb") as f:
            f.write(content)
    settings = os.path.join(resources, "settings.json")
    with open(settings, "w") as f:
        json.dump({"resource_dir": resources}, f)
    return resources, settings


class InstallWizard(AppTestCase):
    def title(self, app):
        return app.control.eval("return document.querySelector('.wizard-title')?.textContent ?? ''")

    def present(self, app, selector):
        return app.control.eval(f"return document.querySelector({json.dumps(selector)}) !== null")

    def shows(self, app, text):
        return app.control.eval(f"return document.querySelector('.wizard-container')?.textContent.includes({json.dumps(text)}) ?? false")

    def act(self, app, label, done):
        app.click("button.setup-action-button", label)
        wait_until(lambda: done() or self.shows(app, "Failed"), 60, f"{label} done")
        self.assertFalse(self.shows(app, "Failed"), app.control.eval(
            "return document.querySelector('.setup-error')?.textContent ?? ''"))

    def next_step(self, app):
        title = self.title(app)
        app.click(".wizard-button-primary")
        wait_until(lambda: self.title(app) != title, 30, "the next step")

    def test_installs_the_host_a_chromium_manifest_and_the_packages(self):
        home = os.environ["HOME"]
        manifest = os.path.join(home, ".config", "chromium", "NativeMessagingHosts", "com.hollistern.host.json")
        _, settings = resource_settings()
        app = self.launch(env={"HOLLISTERN_TEST_SETTINGS": settings})
        app.set_up_vault()
        # The harness's stand-in host makes the home look installed; the wizard installs the real one.
        os.remove(os.path.join(home, ".local", "bin", "hollistern-host"))
        for theme in ("light", "dark"):
            app.use_theme(theme)
            app.open_install_wizard()
            first_pass = theme == "light"
            steps = []
            while True:
                title = self.title(app)
                steps.append(title)
                if first_pass and title == "Native Host":
                    self.act(app, "Install Native Host", lambda: self.present(app, ".install-path"))
                elif first_pass and title == "Chrome/Chromium":
                    app.fill("input.extension-id-input", EXTENSION_ID)
                    self.act(app, "Setup Chromium Manifest", lambda: os.path.exists(manifest))
                elif first_pass and title == "Extensions":
                    self.act(app, "Extract Extension Files", lambda: self.present(app, ".extracted-files"))
                app.screenshot(f"install-wizard-{theme}-{len(steps)}-{title.replace('/', '-')}")
                if title == "Complete":
                    break
                self.next_step(app)
            self.assertEqual(steps[-5:], ["Services", "Chrome/Chromium", "Firefox", "Extensions", "Complete"])
            app.click(".wizard-button-primary", "Finish Setup")
            wait_until(lambda: app.control.eval("return document.querySelector('.wizard-container') === null"), 60,
                       "the wizard closed")

        host = os.path.join(home, ".local", "bin", "hollistern-host")
        self.assertTrue(os.access(host, os.X_OK))
        with open(manifest) as f:
            self.assertEqual(json.load(f)["allowed_origins"], [f"chrome-extension://{EXTENSION_ID}/"])
        extensions = os.path.join(os.environ["XDG_DATA_HOME"], "hollistern", "extensions")
        with open(os.path.join(extensions, "hollistern-chrome.zip"), "rb") as f:
            self.assertEqual(f.read(), b"PK\x03\x04chrome")
        with open(os.path.join(os.environ["XDG_DATA_HOME"], "hollistern", ".setup_complete")) as f:
            self.assertEqual(f.read(), "0.6.0")


if __name__ == "__main__":
    unittest.main()
