import { mount } from 'svelte';
import MainView from './views/MainView.svelte';
import TransfersView from './views/TransfersView.svelte';
// After the views, so that the global rules follow the components' blocks.
import './styles/global.css';

// The view is chosen once, when the page loads.
const view = location.hash.replace(/^#/, '') === 'transfers' ? TransfersView : MainView;
mount(view, { target: document.getElementById('app') });
