// OSS audio output driver.
