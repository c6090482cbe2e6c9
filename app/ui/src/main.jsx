// The page's entry: the stylesheet and the root component, rendered into the index document's #root.
import { render } from 'preact';
import { App } from './App.jsx';
import { readTheme, themeAttribute } from './lib/preferences.js';
import './styles/index.css';

// The stored theme is on the root before the first render: every colour animates, so a theme set
// only after the first paint would fade the whole window in from the other theme at every load.
document.documentElement.setAttribute('data-theme', themeAttribute(readTheme(globalThis.localStorage)));
render(<App />, document.getElementById('root'));
