// Texts compiled into more than one place; they change together with the program's own.

/* global __MIRVEL_API_HOST__ */
export const API_HOST = typeof __MIRVEL_API_HOST__ === 'string' ? __MIRVEL_API_HOST__ : 'api.mirvel.one';
export const APP_IDENTIFIER = 'one.mirvel.desktop';
export const PRODUCT_NAME = 'Mirvel';
