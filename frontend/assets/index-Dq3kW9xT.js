// The desktop page: names the product and notes whether the application
// hosts it (the host's bridge sets a flag on the global object; a plain
// browser has none).
const heading = document.getElementById('product');
if (heading) heading.textContent = 'Brevimark 0.6.103';
const hosted = globalThis.__BREVIMARK_HOST__ === true;
document.documentElement.dataset.host = hosted ? 'app' : 'browser';
