// The page's entry: the stylesheet and the root component, rendered into the index document's #root.
import './styles/index.css';
import { render } from 'preact';
import { App } from './shell/App.jsx';
import { readTheme, themeAttribute } from './lib/preferences.js';
import { refuseFileDrops } from './lib/drops.js';

// The stored theme is on the root before the first render: every colour animates, so a theme set
// only after the first paint would fade the whole window in from the other theme at every load.
document.documentElement.setAttribute('data-theme', themeAttribute(readTheme(globalThis.localStorage)));
refuseFileDrops(document);
render(<App />, document.getElementById('root'));
