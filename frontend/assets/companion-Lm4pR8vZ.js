// The companion tablet page: the tablet application around it does the rest.
document.documentElement.dataset.page = 'companion';
