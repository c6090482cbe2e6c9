// The page's entry: the stylesheet and the root component, rendered into the index document's #root.
import { render } from 'preact';
import { App } from './App.jsx';
import './styles/index.css';

render(<App />, document.getElementById('root'));
