// The download worker's thread: the published firmware image out over bulk IN (download_worker.cpp).
#pragma once

void* tx_thread(void* arg); // arg: &thread_args
