// Entry of the page: loads the shared look and mounts the root component in the one mount element.
import { createApp } from 'vue';
import App from './App.vue';
import './styles/fonts.css';
import './styles/base.css';

createApp(App).mount('#app');
