import { render } from 'preact';
import { App } from './app';
import { installRussianValidity } from './validity';
import './style.css';

installRussianValidity();
render(<App />, document.getElementById('app')!);
