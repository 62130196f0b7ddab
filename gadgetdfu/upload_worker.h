// The upload worker's thread: bulk OUT data into the published firmware image (upload_worker.cpp).
#pragma once

void* rx_thread(void* arg); // arg: &thread_args
