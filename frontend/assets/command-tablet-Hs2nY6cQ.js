// The remote-control pad for a tablet browser.
document.documentElement.dataset.page = 'command-tablet';
